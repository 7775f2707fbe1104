// Compile-time checks that the client's types, as ibase.h gives them to
// this compiler, have the layouts of the Linux client of the same bits: the
// tests' fbclient.dll bridge hands status vectors, handles and descriptor
// areas on to it unchanged. The handle is 32 bits on both (a pointer on
// 32-bit systems, an unsigned int on 64-bit ones).
#include <ibase.h>

#include <cstddef>

namespace {

struct TLayout {
    std::size_t Status, Handle, Long, Var, VarOffset, Area;
};
constexpr TLayout Expected = sizeof(void *) == 4 ? TLayout{4, 4, 4, 152, 20, 172} : TLayout{8, 4, 4, 160, 24, 184};

static_assert(sizeof(ISC_STATUS) == Expected.Status && sizeof(isc_db_handle) == Expected.Handle &&
              sizeof(ISC_LONG) == Expected.Long);
static_assert(sizeof(XSQLVAR) == Expected.Var && offsetof(XSQLDA, sqlvar) == Expected.VarOffset &&
              sizeof(XSQLDA) == Expected.Area);

} // namespace

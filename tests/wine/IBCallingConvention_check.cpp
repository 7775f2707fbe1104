// Compile-time checks, for the 32-bit build, that ibase.h, as this compiler
// reads it, declares the client's functions with the 32-bit Windows
// client's calling conventions: the
// module's function table takes its pointer types from these declarations
// (decltype(&::isc_...)), so a wrong convention here would be a wrong call
// of the real fbclient.dll. Stdcall is part of a function's type for GCC.
#include <ibase.h>

#include <type_traits>

namespace {

template <class TResult, class... TArgs> using Stdcall = TResult(__attribute__((stdcall)) *)(TArgs...);
template <class TResult, class... TArgs> using Cdecl = TResult(__attribute__((cdecl)) *)(TArgs...);

static_assert(!std::is_same_v<Stdcall<ISC_STATUS, ISC_STATUS *>, Cdecl<ISC_STATUS, ISC_STATUS *>>,
              "the calling convention must be part of the function type");

static_assert(std::is_same_v<decltype(&::isc_attach_database),
                             Stdcall<ISC_STATUS, ISC_STATUS *, short, const ISC_SCHAR *, isc_db_handle *, short,
                                     const ISC_SCHAR *>>);
static_assert(std::is_same_v<decltype(&::isc_detach_database), Stdcall<ISC_STATUS, ISC_STATUS *, isc_db_handle *>>);
static_assert(std::is_same_v<decltype(&::isc_database_info),
                             Stdcall<ISC_STATUS, ISC_STATUS *, isc_db_handle *, short, const ISC_SCHAR *, short,
                                     ISC_SCHAR *>>);
static_assert(std::is_same_v<decltype(&::isc_start_multiple),
                             Stdcall<ISC_STATUS, ISC_STATUS *, isc_tr_handle *, short, void *>>);
static_assert(std::is_same_v<decltype(&::isc_commit_transaction), Stdcall<ISC_STATUS, ISC_STATUS *, isc_tr_handle *>>);
static_assert(
    std::is_same_v<decltype(&::isc_rollback_transaction), Stdcall<ISC_STATUS, ISC_STATUS *, isc_tr_handle *>>);
static_assert(std::is_same_v<decltype(&::isc_dsql_allocate_statement),
                             Stdcall<ISC_STATUS, ISC_STATUS *, isc_db_handle *, isc_stmt_handle *>>);
static_assert(std::is_same_v<decltype(&::isc_dsql_prepare),
                             Stdcall<ISC_STATUS, ISC_STATUS *, isc_tr_handle *, isc_stmt_handle *, unsigned short,
                                     const ISC_SCHAR *, unsigned short, XSQLDA *>>);
static_assert(std::is_same_v<decltype(&::isc_dsql_describe),
                             Stdcall<ISC_STATUS, ISC_STATUS *, isc_stmt_handle *, unsigned short, XSQLDA *>>);
static_assert(std::is_same_v<decltype(&::isc_dsql_execute), Stdcall<ISC_STATUS, ISC_STATUS *, isc_tr_handle *,
                                                                    isc_stmt_handle *, unsigned short, const XSQLDA *>>);
static_assert(std::is_same_v<decltype(&::isc_dsql_fetch),
                             Stdcall<ISC_STATUS, ISC_STATUS *, isc_stmt_handle *, unsigned short, const XSQLDA *>>);
static_assert(std::is_same_v<decltype(&::isc_dsql_free_statement),
                             Stdcall<ISC_STATUS, ISC_STATUS *, isc_stmt_handle *, unsigned short>>);
static_assert(std::is_same_v<decltype(&::fb_interpret), Stdcall<ISC_LONG, ISC_SCHAR *, unsigned int, const ISC_STATUS **>>);
static_assert(std::is_same_v<decltype(&::fb_cancel_operation),
                             Stdcall<ISC_STATUS, ISC_STATUS *, isc_db_handle *, ISC_USHORT>>);
// The one function with variable arguments is cdecl, the caller removing them.
static_assert(std::is_same_v<decltype(&::isc_start_transaction),
                             ISC_STATUS(__attribute__((cdecl)) *)(ISC_STATUS *, isc_tr_handle *, short, ...)>);

} // namespace

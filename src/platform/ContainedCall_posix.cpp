#include "platform/ContainedCall.h"

namespace kelm {

// Nothing is raised here that a C++ handler would not see: a C++ exception
// from Function passes on to the caller.
bool CallContained(TContainedFunction Function, void *Context, uint32_t & /*Code*/)
{
    Function(Context);
    return true;
}

} // namespace kelm

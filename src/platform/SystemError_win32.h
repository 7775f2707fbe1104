// The system's own text for a Windows error code, for the platform layer's
// messages.
#pragma once

#include <string>

namespace kelm {

// The system's message for Code (a GetLastError value) without its line
// end, followed by the code in parentheses: "The specified module could not
// be found. (126)". Only the code when the system has no text for it.
std::string SystemErrorMessage(unsigned long Code);

} // namespace kelm

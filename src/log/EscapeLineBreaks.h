// One text as one log line.
#pragma once

#include <string>
#include <string_view>

namespace kelm {

// Text with each carriage return written as \r and each line feed as \n;
// every other byte as it is.
std::string EscapeLineBreaks(std::string_view Text);

} // namespace kelm

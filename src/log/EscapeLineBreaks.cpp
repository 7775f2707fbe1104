#include "log/EscapeLineBreaks.h"

namespace kelm {

std::string EscapeLineBreaks(std::string_view Text)
{
    std::string Result;
    Result.reserve(Text.size() + 16);
    for (char C : Text) {
        if (C == '\r')
            Result += "\\r";
        else if (C == '\n')
            Result += "\\n";
        else
            Result.push_back(C);
    }
    return Result;
}

} // namespace kelm

#include "platform/SystemError_win32.h"

#include <windows.h>

namespace kelm {

std::string SystemErrorMessage(unsigned long Code)
{
    char *Text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the
    // address of a buffer that the system allocates.
    const DWORD Length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code,
        0, reinterpret_cast<LPSTR>(&Text), 0, nullptr);
    std::string Message;
    if (Length > 0 && Text != nullptr) {
        Message.assign(Text, Length);
        while (!Message.empty() && (Message.back() == '\n' || Message.back() == '\r' || Message.back() == ' '))
            Message.pop_back();
    }
    if (Text != nullptr)
        ::LocalFree(Text);
    // Appended piece by piece: GCC 12 at -O3 takes "(" + std::to_string(...)
    // for an overlapping copy (-Wrestrict).
    if (!Message.empty())
        Message += ' ';
    Message += '(';
    Message += std::to_string(Code);
    Message += ')';
    return Message;
}

} // namespace kelm

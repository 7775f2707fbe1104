/*
 * Turns a status vector of the client library into an exception. IBErrorFromStatus gets the text
 * by reading the messages through fb_interpret and joining them, and gets the codes by walking the
 * same vector separately. Reading messages needs the client library loaded; walking the codes does
 * not.
 */
#include "db/ib/IB.h"

#include <algorithm>
#include <utility>

#include "db/ib/IBErrorText.h"
#include "db/ib/IBInternal.h"

namespace kelm {

namespace {

// fb_interpret writes at most its buffer's size, cutting a longer message; a
// message that fills the buffer is read again with a larger one.
constexpr unsigned InitialMessageBufferSize = 1024;
// Growing fourfold from 1024, the buffer reaches this size exactly after five steps; a message
// that fills even this is kept as cut.
constexpr unsigned MaximumMessageBufferSize = 1024 * 1024;

} // namespace

EIBInterBaseError::EIBInterBaseError(const std::string &Message, std::vector<int64_t> StatusCodes)
    : EIBError(Message), FStatusCodes(std::move(StatusCodes))
{
}

std::string ComposeIBErrorMessage(const std::vector<std::string> &Messages)
{
    std::string Result;
    for (const std::string &Message : Messages) {
        // "A" and "B." give "A", CR LF, "B"; "A" ending with LF gets no second line break.
        if (!Result.empty() && Result.back() != '\n')
            Result += "\r\n";
        Result += Message;
    }
    if (!Result.empty() && Result.back() == '.')
        Result.pop_back();
    return Result;
}

std::vector<std::string> InterpretStatusVector(const intptr_t *Status)
{
    std::vector<std::string> Messages;
    if (Status == nullptr)
        return Messages;
    std::vector<char> Buffer(InitialMessageBufferSize);
    const ISC_STATUS *Next = Status;
    for (;;) {
        const ISC_STATUS *Start = Next;
        const ISC_LONG Length = IBApi().fb_interpret(Buffer.data(), static_cast<unsigned>(Buffer.size()), &Next);
        if (Length <= 0)
            break;
        const std::size_t Written = std::min<std::size_t>(static_cast<std::size_t>(Length), Buffer.size() - 1);
        // A length of 1023 in 1024 bytes may be a cut message, so it counts as full and is read
        // again with 4096.
        if (Written + 1 >= Buffer.size() && Buffer.size() < MaximumMessageBufferSize) {
            Buffer.resize(Buffer.size() * 4);
            // fb_interpret has already moved Next past this message, so it is set back to read the
            // same one again.
            Next = Start;
            continue;
        }
        std::string Message(Buffer.data(), Written);
        if (Start[0] == isc_arg_gds)
            Message = ReadableErrorText(static_cast<int64_t>(Start[1]), std::move(Message));
        Messages.push_back(std::move(Message));
    }
    return Messages;
}

std::vector<int64_t> StatusVectorCodes(const intptr_t *Status)
{
    std::vector<int64_t> Codes;
    if (Status == nullptr)
        return Codes;
    for (const ISC_STATUS *P = Status; *P != isc_arg_end;) {
        switch (P[0]) {
        case isc_arg_gds:
            Codes.push_back(static_cast<int64_t>(P[1]));
            P += 2;
            break;
        case isc_arg_cstring: // count and address
            // This entry takes three slots; a step of two would read the address as the next
            // entry's type.
            P += 3;
            break;
        case isc_arg_warning: // the warnings that follow are no failure
            return Codes;
        default: // one value: a text address, a number or a system error code
            P += 2;
            break;
        }
    }
    return Codes;
}

EIBInterBaseError IBErrorFromStatus(const ISC_STATUS *Status)
{
    std::string Message = ComposeIBErrorMessage(InterpretStatusVector(Status));
    // A null or empty vector yields no messages, and the exception should still say something.
    if (Message.empty())
        Message = "Unknown database error";
    return EIBInterBaseError(Message, StatusVectorCodes(Status));
}

} // namespace kelm

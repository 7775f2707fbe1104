#include "rtl/SysUtils.h"

#include <stdexcept>

#include "platform/Ascii.h"
#include "platform/Paths.h"

namespace kelm {

namespace {

constexpr const char *BadDirective = "Format: invalid directive";
constexpr const char *MissingArgument = "Format: missing argument";
constexpr const char *ArgumentMismatch = "Format: argument does not match directive";

bool IsDecimalDigit(char C) noexcept
{
    return C >= '0' && C <= '9';
}

// Writes the decimal digits of Value, with a leading '-' when negative, at
// the end of Out (room for 20 characters); returns where they start.
char *SignedDecimal(int64_t Value, char *Out) noexcept
{
    // Worked on the magnitude as unsigned, so that INT64_MIN has one too.
    uint64_t Magnitude = Value < 0 ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
    // Digits come out lowest first, hence the backward writing: -120 stores 0, 2, 1, then the
    // sign. Testing after the first pass gives zero its one digit.
    do {
        *--Out = static_cast<char>('0' + Magnitude % 10);
        Magnitude /= 10;
    } while (Magnitude != 0);
    if (Value < 0)
        *--Out = '-';
    return Out;
}

// Index just past the folder part of FileName: 0 when it has none.
std::size_t FileNameStart(std::string_view FileName) noexcept
{
    const std::size_t Last = FileName.find_last_of(PathDelimiters());
    return Last == std::string_view::npos ? 0 : Last + 1;
}

} // namespace

void AppendFormat(std::string &Out, std::string_view Pattern, std::initializer_list<TFormatArg> Args)
{
    auto NextArg = Args.begin();
    std::size_t I = 0;
    while (I < Pattern.size()) {
        const std::size_t Percent = Pattern.find('%', I);
        // With no '%' left, Percent is npos and the difference is still huge, so substr clips it
        // to the rest of the pattern.
        Out.append(Pattern.substr(I, Percent - I));
        if (Percent == std::string_view::npos)
            break;
        I = Percent + 1;
        // Tested before the width is read, so "%5%" is no escape: its second '%' is refused as a
        // directive.
        if (I < Pattern.size() && Pattern[I] == '%') {
            Out.push_back('%');
            ++I;
            continue;
        }
        std::size_t Width = 0;
        while (I < Pattern.size() && IsDecimalDigit(Pattern[I])) {
            Width = Width * 10 + static_cast<std::size_t>(Pattern[I] - '0');
            // Checked at each digit, so Width cannot overflow however long the run; 65535 passes
            // and 65536 throws.
            if (Width > 0xFFFF)
                throw std::invalid_argument(BadDirective);
            ++I;
        }
        if (I >= Pattern.size())
            throw std::invalid_argument(BadDirective);
        const char Directive = Pattern[I++];
        if (Directive != 'd' && Directive != 's')
            throw std::invalid_argument(BadDirective);
        if (NextArg == Args.end())
            throw std::invalid_argument(MissingArgument);
        const TFormatArg &Arg = *NextArg++;
        // Declared outside the branch because Text points into it until the append below. The
        // longest number, -9223372036854775808, takes 20 of the 24 bytes.
        char Digits[24];
        std::string_view Text;
        if (Directive == 'd') {
            const int64_t *Number = std::get_if<int64_t>(&Arg);
            if (Number == nullptr)
                throw std::invalid_argument(ArgumentMismatch);
            char *End = Digits + sizeof Digits;
            const char *Begin = SignedDecimal(*Number, End);
            Text = std::string_view(Begin, static_cast<std::size_t>(End - Begin));
        } else {
            const std::string_view *Str = std::get_if<std::string_view>(&Arg);
            if (Str == nullptr)
                throw std::invalid_argument(ArgumentMismatch);
            Text = *Str;
        }
        // -42 under %5d gets two blanks; a text as long as the width or longer goes in uncut.
        if (Text.size() < Width)
            Out.append(Width - Text.size(), ' ');
        Out.append(Text);
    }
}

std::string Format(std::string_view Pattern, std::initializer_list<TFormatArg> Args)
{
    std::string Result;
    AppendFormat(Result, Pattern, Args);
    return Result;
}

bool TryStrToInt(std::string_view Text, int32_t &Value) noexcept
{
    std::size_t I = 0;
    const std::size_t N = Text.size();
    while (I < N && Text[I] == ' ')
        ++I;
    bool Negative = false;
    if (I < N && (Text[I] == '+' || Text[I] == '-')) {
        Negative = Text[I] == '-';
        ++I;
    }
    bool Hex = false;
    // The sign has already been taken, so "-$10" gives -16 but "$-10" fails at its '-', which is
    // no hexadecimal digit.
    if (I < N && (Text[I] == '$' || Text[I] == 'x' || Text[I] == 'X')) {
        Hex = true;
        ++I;
    } else if (I + 1 < N && Text[I] == '0' && (Text[I + 1] == 'x' || Text[I + 1] == 'X')) {
        Hex = true;
        I += 2;
    }
    if (I >= N)
        return false;

    if (Hex) {
        uint64_t Pattern = 0;
        for (; I < N; ++I) {
            const int Digit = HexDigitValue(Text[I]);
            if (Digit < 0)
                return false;
            Pattern = Pattern * 16 + static_cast<uint64_t>(Digit);
            if (Pattern > 0xFFFFFFFFu)
                return false;
        }
        // The pattern is reinterpreted, not range-checked as signed: "$FFFFFFFF" gives -1 and
        // "-$FFFFFFFF" gives 1. Unsigned negation wraps without overflow.
        uint32_t Bits = static_cast<uint32_t>(Pattern);
        if (Negative)
            Bits = 0u - Bits;
        Value = static_cast<int32_t>(Bits);
        return true;
    }

    // The magnitude may reach 2^31 only with a minus sign.
    const uint64_t Limit = Negative ? 0x80000000u : 0x7FFFFFFFu;
    uint64_t Magnitude = 0;
    for (; I < N; ++I) {
        if (!IsDecimalDigit(Text[I]))
            return false;
        Magnitude = Magnitude * 10 + static_cast<uint64_t>(Text[I] - '0');
        if (Magnitude > Limit)
            return false;
    }
    // Negated in 64 bits, since 2147483648 has no positive int32_t form to negate.
    Value = Negative ? static_cast<int32_t>(-static_cast<int64_t>(Magnitude)) : static_cast<int32_t>(Magnitude);
    return true;
}

int32_t StrToIntDef(std::string_view Text, int32_t Default) noexcept
{
    int32_t Value = Default;
    return TryStrToInt(Text, Value) ? Value : Default;
}

bool SameText(std::string_view A, std::string_view B) noexcept
{
    return AsciiSameText(A, B);
}

std::string ExtractFilePath(std::string_view FileName)
{
    return std::string(FileName.substr(0, FileNameStart(FileName)));
}

std::string ExtractFileName(std::string_view FileName)
{
    return std::string(FileName.substr(FileNameStart(FileName)));
}

std::string ChangeFileExt(std::string_view FileName, std::string_view Extension)
{
    const std::size_t NameStart = FileNameStart(FileName);
    const std::size_t Dot = FileName.rfind('.');
    // A full stop before the name belongs to a folder and is left alone. Only the last one in the
    // name counts, so "ab.cd.x" with ".ini" gives "ab.cd.ini"; a name that starts with its only
    // full stop is replaced whole.
    const std::size_t Stem = (Dot == std::string_view::npos || Dot < NameStart) ? FileName.size() : Dot;
    std::string Result(FileName.substr(0, Stem));
    Result.append(Extension);
    return Result;
}

} // namespace kelm

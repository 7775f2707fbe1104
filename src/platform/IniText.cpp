#include "platform/IniText.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/Ascii.h"

namespace kelm {

namespace {

constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char C) noexcept
{
    return C == ' ' || C == '\t';
}

std::string_view Trim(std::string_view Text) noexcept
{
    while (!Text.empty() && IsBlank(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && IsBlank(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

// A value enclosed in a matching pair of quotes loses them.
std::string_view Unquote(std::string_view Value) noexcept
{
    if (Value.size() >= 2 && Value.front() == Value.back() && (Value.front() == '"' || Value.front() == '\''))
        return Value.substr(1, Value.size() - 2);
    return Value;
}

enum class TLineKind {
    Other,   // blank, a comment, or text before the first section header
    Section, // [name]
    Key,     // name=value
    BareKey, // a name alone: no value to read, but a write of it takes its place
};

// One line as offsets into the text: its text [Begin, TextEnd) and its line
// end (CR LF, LF, CR, or nothing at the end of the text) [TextEnd, End).
// For a section line Name is the section's name; for a key line Name is the
// key, ending at NameEnd, and [ValueBegin, ValueEnd) its value with the
// blanks around it left out.
struct TLine {
    std::size_t Begin = 0;
    std::size_t TextEnd = 0;
    std::size_t End = 0;
    TLineKind Kind = TLineKind::Other;
    std::string_view Name;
    std::size_t NameEnd = 0;
    std::size_t ValueBegin = 0;
    std::size_t ValueEnd = 0;
};

void Classify(std::string_view Content, std::size_t TextBegin, TLine &Line)
{
    const std::string_view Text = Content.substr(TextBegin, Line.TextEnd - TextBegin);
    const std::string_view Trimmed = Trim(Text);
    if (Trimmed.empty() || Trimmed.front() == ';')
        return;
    if (Trimmed.front() == '[') {
        const std::size_t Close = Trimmed.find(']');
        if (Close != std::string_view::npos) {
            Line.Kind = TLineKind::Section;
            Line.Name = Trim(Trimmed.substr(1, Close - 1));
        }
        return;
    }
    const std::size_t Equals = Text.find('=');
    const std::string_view Key = Trim(Text.substr(0, Equals));
    if (Key.empty())
        return;
    Line.Name = Key;
    Line.NameEnd = static_cast<std::size_t>(Key.data() + Key.size() - Content.data());
    if (Equals == std::string_view::npos) {
        Line.Kind = TLineKind::BareKey;
        return;
    }
    Line.Kind = TLineKind::Key;
    std::size_t ValueBegin = TextBegin + Equals + 1;
    std::size_t ValueEnd = Line.TextEnd;
    while (ValueBegin < ValueEnd && IsBlank(Content[ValueBegin]))
        ++ValueBegin;
    while (ValueEnd > ValueBegin && IsBlank(Content[ValueEnd - 1]))
        --ValueEnd;
    Line.ValueBegin = ValueBegin;
    Line.ValueEnd = ValueEnd;
}

// A line ends at CR LF, at a lone LF or at a lone CR. A UTF-8 byte-order mark
// at the very start belongs to the first line but not to its text.
std::vector<TLine> SplitLines(std::string_view Content)
{
    std::vector<TLine> Lines;
    std::size_t Begin = 0;
    while (Begin < Content.size()) {
        TLine Line;
        Line.Begin = Begin;
        const std::size_t Break = Content.find_first_of("\r\n", Begin);
        if (Break == std::string_view::npos) {
            Line.TextEnd = Line.End = Content.size();
        } else {
            Line.TextEnd = Break;
            const bool CrLf = Content[Break] == '\r' && Break + 1 < Content.size() && Content[Break + 1] == '\n';
            Line.End = Break + (CrLf ? 2 : 1);
        }
        const bool Marked = Begin == 0 && Content.substr(0, Utf8ByteOrderMark.size()) == Utf8ByteOrderMark;
        Classify(Content, Marked ? std::min(Utf8ByteOrderMark.size(), Line.TextEnd) : Begin, Line);
        Lines.push_back(Line);
        Begin = Line.End;
    }
    return Lines;
}

// Where Key stands in the first section named Section.
struct TKeyPlace {
    bool SectionFound = false;
    std::size_t LastKeyLine = 0; // its last name=value line, or its header line when it has none
    bool KeyFound = false;
    std::size_t KeyLine = 0;
};

TKeyPlace FindKey(const std::vector<TLine> &Lines, std::string_view Section, std::string_view Key)
{
    TKeyPlace Place;
    for (std::size_t I = 0; I < Lines.size(); ++I) {
        const TLine &Line = Lines[I];
        if (Line.Kind == TLineKind::Section) {
            if (Place.SectionFound)
                break;
            if (AsciiSameText(Line.Name, Section)) {
                Place.SectionFound = true;
                Place.LastKeyLine = I;
            }
        } else if (Line.Kind != TLineKind::Other && Place.SectionFound) {
            if (Line.Kind == TLineKind::Key)
                Place.LastKeyLine = I;
            if (!Place.KeyFound && AsciiSameText(Line.Name, Key)) {
                Place.KeyFound = true;
                Place.KeyLine = I;
            }
        }
    }
    return Place;
}

// The line end of new lines: LF when the text's first line ends with a lone
// LF or the text has no line end, CR LF otherwise (a lone CR is never
// written, as the Windows functions write none).
std::string_view LineEndOf(const std::vector<TLine> &Lines, std::string_view Content) noexcept
{
    for (const TLine &Line : Lines)
        if (Line.End > Line.TextEnd)
            return Content[Line.TextEnd] == '\n' ? "\n" : "\r\n";
    return "\n";
}

// What a line appended to Content needs before it: a line end unless the
// text is empty or already ends with one.
std::string_view LastLineCompletion(std::string_view Content, std::string_view LineEnd) noexcept
{
    if (Content.empty() || Content.back() == '\n' || Content.back() == '\r')
        return {};
    return LineEnd;
}

std::string KeyLine(std::string_view Key, std::string_view Value, std::string_view LineEnd)
{
    std::string Line(Key);
    Line.push_back('=');
    Line.append(Value);
    Line.append(LineEnd);
    return Line;
}

} // namespace

std::optional<std::string_view> FindIniValue(std::string_view Content, std::string_view Section,
                                             std::string_view Key)
{
    const std::vector<TLine> Lines = SplitLines(Content);
    const TKeyPlace Place = FindKey(Lines, Trim(Section), Trim(Key));
    if (!Place.KeyFound || Lines[Place.KeyLine].Kind != TLineKind::Key)
        return std::nullopt;
    const TLine &Line = Lines[Place.KeyLine];
    return Unquote(Content.substr(Line.ValueBegin, Line.ValueEnd - Line.ValueBegin));
}

std::string WithIniValue(std::string_view Content, std::string_view Section, std::string_view Key,
                         std::string_view Value)
{
    Section = Trim(Section);
    Key = Trim(Key);
    const std::vector<TLine> Lines = SplitLines(Content);
    const TKeyPlace Place = FindKey(Lines, Section, Key);
    const std::string_view LineEnd = LineEndOf(Lines, Content);
    std::string Result;
    Result.reserve(Content.size() + Section.size() + Key.size() + Value.size() + 8);

    if (Place.KeyFound) {
        const TLine &Line = Lines[Place.KeyLine];
        if (Line.Kind == TLineKind::BareKey) {
            Result.append(Content.substr(0, Line.NameEnd));
            Result.push_back('=');
            Result.append(Value);
            Result.append(Content.substr(Line.TextEnd));
            return Result;
        }
        Result.append(Content.substr(0, Line.ValueBegin));
        Result.append(Value);
        Result.append(Content.substr(Line.ValueEnd));
        return Result;
    }
    if (Place.SectionFound) {
        const TLine &After = Lines[Place.LastKeyLine];
        Result.append(Content.substr(0, After.End));
        Result.append(LastLineCompletion(Result, LineEnd));
        Result += KeyLine(Key, Value, LineEnd);
        Result.append(Content.substr(After.End));
        return Result;
    }
    Result.append(Content);
    Result.append(LastLineCompletion(Result, LineEnd));
    Result.push_back('[');
    Result.append(Section);
    Result.push_back(']');
    Result.append(LineEnd);
    Result += KeyLine(Key, Value, LineEnd);
    return Result;
}

std::string_view IniDefault(std::string_view Default) noexcept
{
    while (!Default.empty() && Default.back() == ' ')
        Default.remove_suffix(1);
    return Default;
}

std::string IniValueText(std::string_view Value)
{
    if (Unquote(Trim(Value)) == Value)
        return std::string(Value);
    std::string Quoted = "\"";
    Quoted.append(Value);
    Quoted.push_back('"');
    return Quoted;
}

} // namespace kelm

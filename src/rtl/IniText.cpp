#include "rtl/IniText.h"

#include <cstddef>
#include <vector>

#include "rtl/SysUtils.h"

namespace kelm {

namespace {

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

enum class TLineKind { Other, Section, Key };

// One line of the file as offsets into its content: the text is
// [Begin, TextEnd), the line end (LF, CR LF or nothing on the last line)
// [TextEnd, End). For a section line Name is the section's name; for a key
// line Name is the key and [ValueBegin, ValueEnd) its value with the blanks
// around it left out.
struct TLine {
    std::size_t Begin = 0;
    std::size_t TextEnd = 0;
    std::size_t End = 0;
    TLineKind Kind = TLineKind::Other;
    std::string_view Name;
    std::size_t ValueBegin = 0;
    std::size_t ValueEnd = 0;
};

void Classify(std::string_view Content, TLine &Line)
{
    const std::string_view Text = Content.substr(Line.Begin, Line.TextEnd - Line.Begin);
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
    if (Equals == std::string_view::npos)
        return;
    const std::string_view Key = Trim(Text.substr(0, Equals));
    if (Key.empty())
        return;
    Line.Kind = TLineKind::Key;
    Line.Name = Key;
    std::size_t ValueBegin = Line.Begin + Equals + 1;
    std::size_t ValueEnd = Line.TextEnd;
    while (ValueBegin < ValueEnd && IsBlank(Content[ValueBegin]))
        ++ValueBegin;
    while (ValueEnd > ValueBegin && IsBlank(Content[ValueEnd - 1]))
        --ValueEnd;
    Line.ValueBegin = ValueBegin;
    Line.ValueEnd = ValueEnd;
}

std::vector<TLine> SplitLines(std::string_view Content)
{
    std::vector<TLine> Lines;
    std::size_t Begin = 0;
    while (Begin < Content.size()) {
        TLine Line;
        Line.Begin = Begin;
        const std::size_t Feed = Content.find('\n', Begin);
        if (Feed == std::string_view::npos) {
            // A carriage return that ends the file ends its last line, as it
            // does before a line feed.
            Line.End = Content.size();
            Line.TextEnd = (Line.End > Begin && Content[Line.End - 1] == '\r') ? Line.End - 1 : Line.End;
        } else {
            Line.End = Feed + 1;
            Line.TextEnd = (Feed > Begin && Content[Feed - 1] == '\r') ? Feed - 1 : Feed;
        }
        Classify(Content, Line);
        Lines.push_back(Line);
        Begin = Line.End;
    }
    return Lines;
}

// Where Key stands in the first section named Section.
struct TKeyPlace {
    bool SectionFound = false;
    std::size_t SectionLine = 0; // the section's header line
    std::size_t LastKeyLine = 0; // its last key line, or its header line when it has none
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
            if (SameText(Line.Name, Section)) {
                Place.SectionFound = true;
                Place.SectionLine = Place.LastKeyLine = I;
            }
        } else if (Line.Kind == TLineKind::Key && Place.SectionFound) {
            Place.LastKeyLine = I;
            if (!Place.KeyFound && SameText(Line.Name, Key)) {
                Place.KeyFound = true;
                Place.KeyLine = I;
            }
        }
    }
    return Place;
}

std::string_view Unquote(std::string_view Value) noexcept
{
    if (Value.size() >= 2 && Value.front() == Value.back() && (Value.front() == '"' || Value.front() == '\''))
        return Value.substr(1, Value.size() - 2);
    return Value;
}

// The line end of new lines: CR LF when the file's first line ends so.
std::string_view LineEndOf(std::string_view Content) noexcept
{
    const std::size_t Feed = Content.find('\n');
    if (Feed != std::string_view::npos && Feed > 0 && Content[Feed - 1] == '\r')
        return "\r\n";
    return "\n";
}

// What a new line appended to Content needs before it: nothing after a line
// feed or in an empty file; a line feed after a carriage return that ends
// the file, so that the two make one line end; LineEnd otherwise.
std::string_view LastLineCompletion(std::string_view Content, std::string_view LineEnd) noexcept
{
    if (Content.empty() || Content.back() == '\n')
        return {};
    if (Content.back() == '\r')
        return "\n";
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
    const TKeyPlace Place = FindKey(Lines, Section, Key);
    if (!Place.KeyFound)
        return std::nullopt;
    const TLine &Line = Lines[Place.KeyLine];
    return Unquote(Content.substr(Line.ValueBegin, Line.ValueEnd - Line.ValueBegin));
}

std::string WithIniValue(std::string_view Content, std::string_view Section, std::string_view Key,
                         std::string_view Value)
{
    const std::vector<TLine> Lines = SplitLines(Content);
    const TKeyPlace Place = FindKey(Lines, Section, Key);
    const std::string_view LineEnd = LineEndOf(Content);
    std::string Result;
    Result.reserve(Content.size() + Section.size() + Key.size() + Value.size() + 8);

    if (Place.KeyFound) {
        const TLine &Line = Lines[Place.KeyLine];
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

} // namespace kelm

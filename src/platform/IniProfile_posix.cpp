// The private-profile functions over plain files. Every call reads the whole
// file; a write builds the whole new content and puts it in place by renaming
// a fully written temporary file over the old one.
#include "platform/IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/FileDescriptor_posix.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

namespace kelm {

namespace {

// A file the module creates holds a database password in the clear.
constexpr mode_t NewFileMode = 0600;
constexpr std::string_view TempSuffix = ".tmp-XXXXXX";

// A temporary file that is removed at destruction unless Keep() was called.
class TTempFileName {
public:
    explicit TTempFileName(std::string Name) noexcept : FName(std::move(Name)) {}
    ~TTempFileName()
    {
        if (!FKept)
            ::unlink(FName.c_str());
    }
    TTempFileName(const TTempFileName &) = delete;
    TTempFileName &operator=(const TTempFileName &) = delete;

    const std::string &Name() const noexcept { return FName; }
    void Keep() noexcept { FKept = true; }

private:
    std::string FName;
    bool FKept = false;
};

int OpenRetrying(const char *Name, int Flags) noexcept
{
    int Fd;
    do
        Fd = ::open(Name, Flags | O_CLOEXEC);
    while (Fd < 0 && errno == EINTR);
    return Fd;
}

// Appends everything that remains to be read from Fd to Content.
bool ReadAll(int Fd, std::string &Content)
{
    char Buffer[8192];
    for (;;) {
        const ssize_t Count = ::read(Fd, Buffer, sizeof Buffer);
        if (Count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (Count == 0)
            return true;
        Content.append(Buffer, static_cast<std::size_t>(Count));
    }
}

bool WriteAll(int Fd, std::string_view Data) noexcept
{
    while (!Data.empty()) {
        const ssize_t Count = ::write(Fd, Data.data(), Data.size());
        if (Count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        Data.remove_prefix(static_cast<std::size_t>(Count));
    }
    return true;
}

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

std::string CutTo(std::string_view Text, std::size_t BufSize)
{
    if (BufSize == 0)
        return {};
    return std::string(Text.substr(0, BufSize - 1));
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

// Content with Key of Section set to Value.
std::string WithValue(const std::string &Content, std::string_view Section, std::string_view Key,
                      std::string_view Value)
{
    const std::vector<TLine> Lines = SplitLines(Content);
    const TKeyPlace Place = FindKey(Lines, Section, Key);
    const std::string_view LineEnd = LineEndOf(Content);
    std::string Result;
    Result.reserve(Content.size() + Section.size() + Key.size() + Value.size() + 8);

    if (Place.KeyFound) {
        const TLine &Line = Lines[Place.KeyLine];
        Result.append(Content, 0, Line.ValueBegin);
        Result.append(Value);
        Result.append(Content, Line.ValueEnd, std::string::npos);
        return Result;
    }
    if (Place.SectionFound) {
        const TLine &After = Lines[Place.LastKeyLine];
        Result.append(Content, 0, After.End);
        Result.append(LastLineCompletion(Result, LineEnd));
        Result += KeyLine(Key, Value, LineEnd);
        Result.append(Content, After.End, std::string::npos);
        return Result;
    }
    Result = Content;
    Result.append(LastLineCompletion(Result, LineEnd));
    Result.push_back('[');
    Result.append(Section);
    Result.push_back(']');
    Result.append(LineEnd);
    Result += KeyLine(Key, Value, LineEnd);
    return Result;
}

// The file that a write replaces: the target of a symbolic link, so that the
// link stays a link; FileName itself otherwise.
std::string WriteTarget(const std::string &FileName)
{
    struct stat Info {};
    if (::lstat(FileName.c_str(), &Info) != 0 || !S_ISLNK(Info.st_mode))
        return FileName;
    const std::unique_ptr<char, decltype(&std::free)> Resolved(::realpath(FileName.c_str(), nullptr), &std::free);
    return Resolved ? std::string(Resolved.get()) : FileName;
}

// Puts Content into a new file in Target's folder and renames it over
// Target. With Existing, the new file takes its mode and, where the system
// allows, its owner; otherwise it gets NewFileMode.
bool ReplaceFile(const std::string &Target, const std::string &Content, const struct stat *Existing)
{
    std::string Template = Target;
    Template.append(TempSuffix);
    int Fd;
    do
        Fd = ::mkostemp(Template.data(), O_CLOEXEC);
    while (Fd < 0 && errno == EINTR);
    TFileDescriptor File(Fd);
    if (!File.Valid())
        return false;
    TTempFileName Temp(Template);

    const mode_t Mode = Existing != nullptr ? (Existing->st_mode & 07777) : NewFileMode;
    if (::fchmod(File.Get(), Mode) != 0)
        return false;
    if (Existing != nullptr) {
        // Keeping the owner needs the right to give files away; without it
        // the file belongs to whoever writes it.
        [[maybe_unused]] const int Ignored = ::fchown(File.Get(), Existing->st_uid, Existing->st_gid);
    }
    if (!WriteAll(File.Get(), Content) || ::fsync(File.Get()) != 0 || !File.Close())
        return false;
    if (::rename(Temp.Name().c_str(), Target.c_str()) != 0)
        return false;
    Temp.Keep();

    // Make the rename itself durable; the new content is in place already.
    const std::string Folder = ExtractFilePath(Target);
    const TFileDescriptor Dir(OpenRetrying(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (Dir.Valid())
        ::fsync(Dir.Get());
    return true;
}

} // namespace

std::string GetPrivateProfileString(std::string_view Section, std::string_view Key, std::string_view Default,
                                    std::size_t BufSize, const std::string &FileName)
{
    const TFileDescriptor File(OpenRetrying(FileName.c_str(), O_RDONLY));
    std::string Content;
    if (!File.Valid() || !ReadAll(File.Get(), Content))
        return CutTo(Default, BufSize);

    const std::vector<TLine> Lines = SplitLines(Content);
    const TKeyPlace Place = FindKey(Lines, Section, Key);
    if (!Place.KeyFound)
        return CutTo(Default, BufSize);
    const TLine &Line = Lines[Place.KeyLine];
    const std::string_view Value(Content.data() + Line.ValueBegin, Line.ValueEnd - Line.ValueBegin);
    return CutTo(Unquote(Value), BufSize);
}

bool WritePrivateProfileString(std::string_view Section, std::string_view Key, std::string_view Value,
                               const std::string &FileName)
{
    try {
        const std::string Target = WriteTarget(FileName);
        // Opening for writing tells whether the file may be changed at all
        // (read-only, immutable, on a read-only file system) before the
        // rename, which asks only the folder, replaces it.
        const TFileDescriptor File(OpenRetrying(Target.c_str(), O_RDWR));
        if (!File.Valid() && errno != ENOENT)
            return false;

        std::string Content;
        struct stat Info {};
        if (File.Valid()) {
            if (::fstat(File.Get(), &Info) != 0 || !S_ISREG(Info.st_mode) || !ReadAll(File.Get(), Content))
                return false;
        }
        const std::string NewContent = WithValue(Content, Section, Key, Value);
        if (File.Valid() && NewContent == Content)
            return true;
        return ReplaceFile(Target, NewContent, File.Valid() ? &Info : nullptr);
    } catch (...) {
        return false;
    }
}

} // namespace kelm

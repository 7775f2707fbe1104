/*
 * Turns the given paths into a sorted list of log files and reads those files into one set of
 * figures. FindInputs settles form, host, day and hour from a file's name, folder and first bytes.
 * ReadInputs shares the files out to threads, where a TFileReader cuts a file into lines and
 * passes them to one TLogParser per host. A file's result stays apart until its turn in the list,
 * so Data is merged in input order. A TFilePlace carries offset, fingerprint and parser states
 * between runs, so a grown file is read on from its last whole line.
 */
#include "LogInputs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kelm::report {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t ChunkBytes = 256 << 10;
// Room for one full chunk behind an unfinished line of up to MaxLineBytes, which Read keeps at the
// buffer's start; a smaller buffer would be overrun.
constexpr std::size_t ReadBufferBytes = ChunkBytes + MaxLineBytes;
constexpr std::size_t FingerprintMax = 4096;

// Xors each byte in, then multiplies, with the product wrapping at 64 bits. The results are
// compared with those of earlier runs, so changing a constant or the order of the steps makes
// stored fingerprints miss and files be read again from their start.
uint64_t Fnv1a(const char *Data, std::size_t Size)
{
    uint64_t Hash = 1469598103934665603ull;
    for (std::size_t I = 0; I < Size; ++I) {
        Hash ^= static_cast<unsigned char>(Data[I]);
        Hash *= 1099511628211ull;
    }
    return Hash;
}

// Gives forward slashes on every platform, so that the paths used as keys of Places keep one
// spelling.
std::string PathText(const fs::path &Path)
{
    return Path.generic_string();
}

// The host of a folder given on the command line.
std::string FolderHost(const fs::path &Folder)
{
    fs::path Clean = Folder.lexically_normal();
    if (Clean.filename().empty())
        Clean = Clean.parent_path();
    // A relative "Logs" has no folder above it in its own text; made absolute, as in
    // "/srv/alpha/Logs", it yields "alpha" below.
    std::error_code Error;
    const fs::path Absolute = fs::absolute(Clean, Error);
    if (!Error)
        Clean = Absolute.lexically_normal();
    if (Clean.filename() == "Logs" && !Clean.parent_path().filename().empty())
        return PathText(Clean.parent_path().filename());
    const std::string Name = PathText(Clean.filename());
    return Name.empty() ? std::string("host") : Name;
}

// The host of a file given alone: the folder that holds its "Logs" folder,
// else the folder it lies in.
std::string FileHost(const fs::path &File)
{
    std::error_code Error;
    fs::path Absolute = fs::absolute(File, Error);
    if (Error)
        Absolute = File;
    Absolute = Absolute.lexically_normal();
    // Walks up to the nearest "Logs": from a file in "/srv/alpha/Logs/1970_01_02" the second step
    // finds it, and FolderHost returns "alpha". The root is its own parent, which ends the loop
    // there.
    for (fs::path P = Absolute.parent_path(); !P.empty() && P != P.parent_path(); P = P.parent_path())
        if (P.filename() == "Logs")
            return FolderHost(P);
    return FolderHost(Absolute.parent_path());
}

// Looks for "<digits>1 " in the first 8 bytes. In "<34>1 " the digits end at I = 3, where '>'
// stands, and '1' and the space follow. A file that is empty or cannot be opened gives no bytes,
// hence false.
bool LooksLikeSyslog(const fs::path &File)
{
    std::ifstream In(File, std::ios::binary);
    char Head[8] = {};
    In.read(Head, sizeof Head);
    const auto Got = static_cast<std::size_t>(In.gcount());
    if (Got < 4 || Head[0] != '<')
        return false;
    std::size_t I = 1;
    while (I < Got && Head[I] >= '0' && Head[I] <= '9')
        ++I;
    return I > 1 && I + 2 < Got && Head[I] == '>' && Head[I + 1] == '1' && Head[I + 2] == ' ';
}

// Classifies File for Host; false (with a problem counted) when it is no log of ours.
bool Classify(const fs::path &File, const std::string &Host, bool Explicit, TProblems &Problems, TInput &Input)
{
    Input.Path = PathText(File);
    Input.Host = Host;
    const std::string Name = PathText(File.filename());
    const std::string Folder = PathText(File.parent_path().filename());
    int Hour = 0;
    std::string Module;
    int64_t Day = 0;
    // The name alone does not make a module file, since the day comes from the folder above. A
    // file that fails either test is still tried as a log server's store before it is reported.
    const bool HourName = ParseHourFile(Name, Hour, Module);
    if (HourName && ParseDateFolder(Folder, Day)) {
        Input.Form = TLogForm::ModuleFile;
        Input.Day = Day;
        Input.Hour = Hour;
        Input.Module = Module;
        return true;
    }
    if (LooksLikeSyslog(File)) {
        Input.Form = TLogForm::Syslog;
        return true;
    }
    if (HourName)
        Problems.Add("folder name is not a date", Input.Path);
    else if (Explicit || Name.size() > 4)
        Problems.Add("file of an unknown form", Input.Path);
    return false;
}

} // namespace

std::vector<TInput> FindInputs(const std::vector<std::string> &Paths, const std::map<std::string, std::string> &Names,
                               TProblems &Problems, int64_t &Unreadable)
{
    std::vector<TInput> Inputs;
    for (const std::string &Given : Paths) {
        const fs::path Path(Given);
        std::error_code Error;
        const fs::file_status Status = fs::status(Path, Error);
        if (Error || !fs::exists(Status)) {
            Problems.Add("file not readable", Given + ": " + (Error ? Error.message() : std::string("not found")));
            ++Unreadable;
            continue;
        }
        const auto Named = Names.find(Given);
        if (fs::is_directory(Status)) {
            const std::string Host = Named != Names.end() ? Named->second : FolderHost(Path);
            std::vector<fs::path> Files;
            fs::recursive_directory_iterator It(Path, fs::directory_options::skip_permission_denied, Error);
            if (Error) {
                Problems.Add("file not readable", Given + ": " + Error.message());
                ++Unreadable;
                continue;
            }
            for (const fs::recursive_directory_iterator End; It != End; It.increment(Error)) {
                if (Error) {
                    Problems.Add("file not readable", PathText(It->path()) + ": " + Error.message());
                    ++Unreadable;
                    break;
                }
                std::error_code TypeError;
                if (It->is_regular_file(TypeError) && It->path().extension() == ".log")
                    Files.push_back(It->path());
            }
            // A directory lists its entries in no fixed order; sorted, the files are classified
            // and their problems recorded in the same order each time.
            std::sort(Files.begin(), Files.end());
            for (const fs::path &File : Files) {
                TInput Input;
                if (Classify(File, Host, false, Problems, Input))
                    Inputs.push_back(std::move(Input));
            }
        } else {
            const std::string Host = Named != Names.end() ? Named->second : FileHost(Path);
            TInput Input;
            if (Classify(Path, Host, true, Problems, Input))
                Inputs.push_back(std::move(Input));
        }
    }
    // Each host's files in the order of their hours.
    std::stable_sort(Inputs.begin(), Inputs.end(), [](const TInput &A, const TInput &B) {
        // Day and Hour stay 0 for a log server's store, which puts it ahead of the same host's
        // module files from later days. The path settles the rest, so the order of merging in
        // ReadInputs is fixed too.
        if (A.Host != B.Host)
            return A.Host < B.Host;
        if (A.Day != B.Day)
            return A.Day < B.Day;
        if (A.Hour != B.Hour)
            return A.Hour < B.Hour;
        return A.Path < B.Path;
    });
    return Inputs;
}

namespace {

// The host name of a log-server line (its HOSTNAME field), or empty.
std::string_view SyslogHost(std::string_view Line)
{
    // Skips two fields by their spaces: "<34>1 TIME alpha app" gives "alpha". A name with no space
    // after it counts as missing, as it may be cut off in the 80 bytes kept of a long line.
    std::size_t At = 0;
    for (int Field = 0; Field < 2; ++Field) {
        At = Line.find(' ', At);
        if (At == std::string_view::npos)
            return {};
        ++At;
    }
    const std::size_t End = Line.find(' ', At);
    return End == std::string_view::npos ? std::string_view{} : Line.substr(At, End - At);
}

// Reads one file and gives each line to the parser of its host. The references and the buffer
// belong to the caller and must outlive the reader.
class TFileReader {
public:
    // Buffer holds ReadBufferBytes, the reading thread's own for all its files.
    TFileReader(const TInput &Input, const std::map<std::string, std::string> &Names, const TReadOptions &Options,
                TReportData &Data, char *Buffer)
        : FInput(Input), FNames(Names), FOptions(Options), FData(Data), FBuffer(Buffer)
    {
    }

    // Reads the file from Place on; updates Place. False when it cannot be read.
    bool Read(TFilePlace &Place)
    {
        std::ifstream In(FInput.Path, std::ios::binary);
        if (!In) {
            FData.Problems.Add("file not readable", FInput.Path);
            return false;
        }
        std::error_code Error;
        const uint64_t SizeBefore = fs::file_size(FInput.Path, Error);
        // A file that is not what the earlier run read (shorter, or other
        // first bytes) is read again from its start.
        if (Place.Offset > 0) {
            // Hashes as many bytes as the earlier run did, not FingerprintMax, because the file
            // may have been shorter then.
            std::string Head(static_cast<std::size_t>(Place.FingerprintBytes), '\0');
            In.read(Head.data(), static_cast<std::streamsize>(Head.size()));
            const bool Same = static_cast<uint64_t>(In.gcount()) == Place.FingerprintBytes &&
                              Fnv1a(Head.data(), Head.size()) == Place.Fingerprint && SizeBefore >= Place.Offset;
            // A read that met the end of the file sets the fail bit, and the seekg below would
            // then fail.
            In.clear();
            if (!Same) {
                FData.Problems.Add("file changed since the last run (read again from its start)", FInput.Path);
                // Drops the parser states along with the offset, so that no state of the old
                // content reaches the new lines.
                Place = TFilePlace{};
            }
        }
        for (const auto &[Host, State] : Place.Parsers)
            Parser(Host).SetState(State);
        const uint64_t FirstOffset = Place.Offset;
        In.seekg(static_cast<std::streamoff>(Place.Offset));
        if (!In) {
            FData.Problems.Add("file not readable", FInput.Path);
            return false;
        }

        char *const Buffer = FBuffer;
        std::size_t Held = 0;      // bytes of an unfinished line at the buffer's start
        bool Skipping = false;     // inside a line longer than MaxLineBytes
        uint64_t SkippedBytes = 0;
        std::string SkippedStart;
        uint64_t Offset = Place.Offset; // file offset of Buffer[0]
        uint64_t LineEndOffset = Place.Offset;
        std::string Head;
        const bool NeedHead = Place.Offset == 0;
        bool ReadError = false;
        uint64_t Consumed = Place.Offset; // the file's bytes read, from its start
        for (;;) {
            In.read(Buffer + Held, static_cast<std::streamsize>(ChunkBytes));
            const auto Got = static_cast<std::size_t>(In.gcount());
            Consumed += Got;
            if (Got == 0) {
                // No bytes means either the end of the file or a failed read; only bad() tells
                // them apart.
                ReadError = In.bad();
                break;
            }
            if (NeedHead && Head.size() < FingerprintMax)
                Head.append(Buffer + Held, std::min(Got, FingerprintMax - Head.size()));
            const std::size_t Avail = Held + Got;
            const char *P = Buffer;
            const char *End = P + Avail;
            const char *LineStart = P;
            while (LineStart < End) {
                const auto *Eol = static_cast<const char *>(std::memchr(LineStart, '\n', End - LineStart));
                if (Eol == nullptr)
                    break;
                if (Skipping) {
                    SkippedBytes += static_cast<uint64_t>(Eol - LineStart);
                    Dispatch({}, &SkippedStart, SkippedBytes);
                    Skipping = false;
                } else {
                    Dispatch(std::string_view(LineStart, static_cast<std::size_t>(Eol - LineStart)), nullptr, 0);
                }
                LineStart = Eol + 1;
            }
            // The place to resume from, just behind the last newline. With Offset 0, a chunk of
            // 262144 bytes and the last newline at 261999, LineEndOffset becomes 262000 and Rest
            // 144. Those 144 bytes move to the front, Offset becomes 262000, and the next chunk is
            // read in behind them.
            LineEndOffset = Offset + static_cast<uint64_t>(LineStart - P);
            std::size_t Rest = static_cast<std::size_t>(End - LineStart);
            if (Skipping) {
                SkippedBytes += Rest;
                Rest = 0;
            } else if (Rest > MaxLineBytes) {
                // Giving up the line keeps Held within MaxLineBytes, on which the buffer's size
                // relies. Until its newline comes, only its length is added up.
                Skipping = true;
                SkippedBytes = Rest;
                SkippedStart.assign(LineStart, 80);
                Rest = 0;
            }
            // The remainder may overlap its new place when it is longer than what stood before it,
            // so memcpy would not do.
            if (Rest > 0)
                std::memmove(Buffer, LineStart, Rest);
            Offset += Avail - Rest;
            Held = Rest;
        }
        const uint64_t SizeAfter = fs::file_size(FInput.Path, Error);
        if (ReadError) {
            FData.Problems.Add("file not readable", FInput.Path + ": read error");
            return false;
        }
        if (Skipping) {
            Dispatch({}, &SkippedStart, SkippedBytes);
            LineEndOffset = Offset;
        } else if (Held > 0) {
            // The hour's file is still being written: its last line is read
            // once it is whole (a later run with the state reads it then).
            FData.Problems.Add("last line cut short (not counted)",
                               FInput.Path + ": " + std::string(Buffer, std::min<std::size_t>(Held, 80)));
        }
        if (SizeAfter != SizeBefore || Consumed != SizeAfter)
            FData.Problems.Add("file changed while read", FInput.Path);

        if (NeedHead) {
            // Covers only bytes of whole lines. If the last newline ends byte 3000 of a 5000-byte
            // file, Head holds 4096 bytes but 3000 are hashed, and a line still being written
            // stays out.
            Place.FingerprintBytes = std::min<uint64_t>(Head.size(), LineEndOffset);
            Place.Fingerprint = Fnv1a(Head.data(), static_cast<std::size_t>(Place.FingerprintBytes));
        }
        // A log server's lines may go back in time: the events in the order
        // of their hours and lines.
        const auto Before = [](const TEvent &A, const TEvent &B) { return A.Order < B.Order; };
        for (auto &Entry : FData.Hosts)
            if (!std::is_sorted(Entry.second.Events.begin(), Entry.second.Events.end(), Before))
                std::stable_sort(Entry.second.Events.begin(), Entry.second.Events.end(), Before);
        Place.Parsers.clear();
        for (const auto &[Host, P] : FParsers)
            Place.Parsers[Host] = P->State();
        // The file and its bytes go to one host, so that sums over the hosts count them once. A
        // log server's store that gave no line has no host to take them.
        if (FInput.Form == TLogForm::ModuleFile || !FParsers.empty()) {
            THostData &Own = FData.Hosts[FInput.Form == TLogForm::ModuleFile ? FInput.Host : FirstSyslogHost()];
            Own.Bytes += static_cast<int64_t>(LineEndOffset - FirstOffset);
            Own.Files += FirstOffset == 0 ? 1 : 0; // a file read on was counted before
            // A log server's lines are counted by module in TLogParser::SyslogLine instead.
            // Own.Lines is this file's count alone, because ReadInputs gives each file its own
            // TReportData.
            if (FInput.Form == TLogForm::ModuleFile)
                Own.Modules[FInput.Module] += Own.Lines;
        }
        // Set last, so that a return of false above leaves the earlier offset, or 0 after a reset,
        // for the next run.
        Place.Offset = LineEndOffset;
        return true;
    }

private:
    std::string FirstSyslogHost() const
    {
        // First in the order of the map's keys, not in the order of the file's lines.
        return FParsers.empty() ? std::string() : MappedHost(FParsers.begin()->first);
    }

    std::string MappedHost(const std::string &Name) const
    {
        const auto Found = FNames.find(Name);
        return Found != FNames.end() ? Found->second : Name;
    }

    TLogParser &Parser(const std::string &Host)
    {
        auto Found = FParsers.find(Host);
        if (Found == FParsers.end()) {
            // Two names in the file may map to one report host; their parsers then share its
            // figures but keep separate states.
            THostData &Data = FData.Hosts[FInput.Form == TLogForm::ModuleFile ? FInput.Host : MappedHost(Host)];
            auto Made = std::make_unique<TLogParser>(FInput.Form, Data, FData.Problems, FInput.Path, FInput.Day,
                                                     FInput.Hour, FInput.Module);
            Made->SetPeriod(FOptions.Since, FOptions.Until);
            Found = FParsers.emplace(Host, std::move(Made)).first;
        }
        return *Found->second;
    }

    // LongStart is set for an overlong line, of which only start and length are known. In a module
    // file Host stays empty, so one parser takes all lines. Lines without a usable host name share
    // a parser of their own.
    void Dispatch(std::string_view Line, const std::string *LongStart, uint64_t LongBytes)
    {
        std::string Host;
        if (FInput.Form == TLogForm::Syslog) {
            const std::string_view Name = LongStart != nullptr ? SyslogHost(*LongStart) : SyslogHost(Line);
            Host = Name.empty() || Name.size() > 255 ? std::string("(unknown host)") : std::string(Name);
        }
        TLogParser &P = Parser(Host);
        if (LongStart != nullptr)
            P.LongLine(*LongStart, LongBytes);
        else
            P.Line(Line);
    }

    const TInput &FInput;
    const std::map<std::string, std::string> &FNames;
    const TReadOptions &FOptions;
    TReportData &FData;
    char *FBuffer;
    std::map<std::string, std::unique_ptr<TLogParser>> FParsers; // by host name of the file's lines
};

} // namespace

int64_t ReadInputs(const std::vector<TInput> &Inputs, const std::map<std::string, std::string> &Names,
                   const TReadOptions &Options, std::map<std::string, TFilePlace> &Places, TReportData &Data)
{
    // Each file's place, taken before the threads start.
    std::vector<TFilePlace> FilePlaces(Inputs.size());
    uint64_t Total = 0;
    for (std::size_t I = 0; I < Inputs.size(); ++I) {
        if (const auto Found = Places.find(Inputs[I].Path); Found != Places.end())
            FilePlaces[I] = Found->second;
        std::error_code Error;
        const uint64_t Size = fs::file_size(Inputs[I].Path, Error);
        if (!Error && Size > FilePlaces[I].Offset)
            Total += Size - FilePlaces[I].Offset;
    }

    // hardware_concurrency may return 0 when the number is not known. Threads beyond the number of
    // files would find nothing to do, hence the limit below.
    unsigned Threads = Options.Threads != 0 ? Options.Threads : std::max(1u, std::thread::hardware_concurrency());
    Threads = static_cast<unsigned>(std::min<std::size_t>(Threads, std::max<std::size_t>(Inputs.size(), 1)));

    // Results are merged in the order of the files, so that what is kept
    // of each kind (the first examples) does not depend on the threads.
    std::mutex Lock; // guards Results, Next, Data, Failed, Done
    std::vector<std::optional<TReportData>> Results(Inputs.size());
    std::size_t Next = 0;
    int64_t Failed = 0;
    uint64_t Done = 0;
    std::atomic<std::size_t> Taken{0};
    const auto Work = [&] {
        const std::unique_ptr<char[]> Buffer(new char[ReadBufferBytes]);
        for (;;) {
            const std::size_t I = Taken.fetch_add(1);
            if (I >= Inputs.size())
                return;
            TReportData Part;
            // Kept because Read moves the place's Offset, and the progress needs the bytes read by
            // this run.
            const uint64_t Start = FilePlaces[I].Offset;
            bool Ok = false;
            try {
                TFileReader Reader(Inputs[I], Names, Options, Part, Buffer.get());
                Ok = Reader.Read(FilePlaces[I]);
            } catch (const std::exception &E) {
                // An exception leaving a thread's function would end the program; caught here, it
                // costs one file.
                Part.Problems.Add("file not readable", Inputs[I].Path + ": " + E.what());
            }
            if (Ok)
                ++Part.FilesRead;
            else
                ++Part.FilesFailed;
            std::error_code Error;
            const uint64_t Size = fs::file_size(Inputs[I].Path, Error);
            const std::lock_guard<std::mutex> Guard(Lock);
            Failed += Ok ? 0 : 1;
            Done += !Error && Size > Start ? Size - Start : 0;
            Results[I] = std::move(Part);
            // Merges as far as the finished files reach without a gap. If file 2 is done first, it
            // waits; file 0 is then merged alone, and when file 1 comes, 1 and 2 follow together.
            while (Next < Results.size() && Results[Next].has_value()) {
                Data.Merge(std::move(*Results[Next]));
                Results[Next].reset();
                ++Next;
            }
            // Called with the lock held, which is what keeps the calls one at a time.
            if (Options.Progress)
                Options.Progress(Done, Total);
        }
    };
    std::vector<std::thread> Pool;
    for (unsigned T = 1; T < Threads; ++T)
        Pool.emplace_back(Work);
    Work();
    for (std::thread &T : Pool)
        T.join();
    // Written after the threads have ended, as they do not guard Places. Failed files get an entry
    // as well.
    for (std::size_t I = 0; I < Inputs.size(); ++I)
        Places[Inputs[I].Path] = FilePlaces[I];
    return Failed;
}

} // namespace kelm::report

// Helpers of the Windows test programs that load the built KELMSetup.dll:
// environment, files and folders beside the program, the host callback that
// records replies, and a copy of the module driven through its exports.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelm/plugin.h"

namespace kelm::wintest {

inline constexpr auto ReplyLimit = std::chrono::seconds(60); // a failure limit, not a measure

// The value of the environment variable Name; the test fails without it.
inline std::string Env(const char *Name)
{
    const char *Value = std::getenv(Name);
    if (Value == nullptr || *Value == '\0')
        throw std::runtime_error(std::string(Name) + " is not set: run the test through with-fbserver.sh");
    return Value;
}

// This program's folder, with its trailing backslash.
inline std::string ExeFolder()
{
    char Buffer[MAX_PATH * 4] = {};
    const DWORD Length = GetModuleFileNameA(nullptr, Buffer, sizeof Buffer);
    std::string Name(Buffer, Length);
    return Name.substr(0, Name.find_last_of("\\/") + 1);
}

inline std::string ReadFile(const std::string &Name)
{
    std::ifstream In(Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &Name, const std::string &Text)
{
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    Out << Text;
    if (!Out)
        throw std::runtime_error("cannot write " + Name);
}

inline std::vector<std::string> FilesIn(const std::string &Folder)
{
    std::vector<std::string> Names;
    WIN32_FIND_DATAA Found{};
    HANDLE Search = FindFirstFileA((Folder + "*").c_str(), &Found);
    if (Search == INVALID_HANDLE_VALUE)
        return Names;
    do {
        if ((Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            Names.emplace_back(Found.cFileName);
    } while (FindNextFileA(Search, &Found));
    FindClose(Search);
    return Names;
}

// A new, empty folder beside this program, with its trailing backslash.
inline std::string NewRunFolder()
{
    static std::atomic<unsigned> Counter{0};
    const std::string Runs = ExeFolder() + "runs\\";
    CreateDirectoryA(Runs.c_str(), nullptr);
    // Wine reuses process numbers: a folder of an earlier run may be there.
    for (int Try = 0; Try < 1000; ++Try) {
        const std::string Folder = Runs + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(GetTickCount()) + "-" + std::to_string(++Counter) + "\\";
        if (CreateDirectoryA(Folder.c_str(), nullptr))
            return Folder;
    }
    throw std::runtime_error("cannot create a folder in " + Runs);
}

inline void RemoveFolder(const std::string &Folder)
{
    for (const std::string &Name : FilesIn(Folder))
        DeleteFileA((Folder + Name).c_str());
    RemoveDirectoryA(Folder.c_str());
}

inline std::string ProfileString(const std::string &File, const char *Section, const char *Key)
{
    char Buffer[2048] = {};
    GetPrivateProfileStringA(Section, Key, "<missing>", Buffer, sizeof Buffer, File.c_str());
    return Buffer;
}

// The start of every marker request: see MarkerText.
inline const std::string MarkerStart = std::string(1, KELM_COMMAND_SETUP_REQUEST) + "Node=99,Marker=";

// One call of the host callback, as it came.
struct TReply {
    uintptr_t Sender;
    std::string Name;
    std::string Text; // Length bytes
    bool ZeroAfter;   // a zero byte follows them
    uintptr_t UserValue;
    DWORD Thread;
};

// The replies of one module instance, filled on its worker thread.
class TReplies {
public:
    void Add(TReply Reply)
    {
        {
            const std::lock_guard<std::mutex> Guard(FLock);
            FReplies.push_back(std::move(Reply));
        }
        FChanged.notify_all();
    }

    // Waits for the first reply whose text begins with Start; the replies
    // that came before it, less those to markers (an earlier marker may have
    // more replies than the first, which its waiter did not wait for).
    std::vector<TReply> RepliesBefore(const std::string &Start)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        size_t Found = 0; // each wake-up looks only at the replies that came since the last
        const bool Came = FChanged.wait_for(Guard, ReplyLimit, [&] {
            for (; Found < FReplies.size(); ++Found)
                if (FReplies[Found].Text.rfind(Start, 0) == 0)
                    return true;
            return false;
        });
        if (!Came)
            throw std::runtime_error("no reply to " + Start.substr(1) + " within the limit");
        std::vector<TReply> Before;
        for (size_t I = 0; I < Found; ++I)
            if (FReplies[I].Text.rfind(MarkerStart, 0) != 0)
                Before.push_back(FReplies[I]);
        return Before;
    }

    // Waits until Count replies have come; false when they do not within
    // the limit.
    bool WaitForCount(size_t Count)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        return FChanged.wait_for(Guard, ReplyLimit, [&] { return FReplies.size() >= Count; });
    }

    void Clear()
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        FReplies.clear();
    }

private:
    std::mutex FLock; // guards FReplies
    std::condition_variable FChanged;
    std::vector<TReply> FReplies;
};

// Bit 31 and, where a pointer has them (64-bit Windows), bits above it: a
// sender or user value with these set comes back changed from a module
// that keeps it in 32 bits or widens it with its sign.
inline constexpr uintptr_t HighBits = static_cast<uintptr_t>(UINT64_C(0xA5C3000080000000));

// The user value under which the module is started with Replies: their
// address with HighBits flipped, which RecordReply flips back.
inline uintptr_t UserValueOf(const TReplies &Replies)
{
    return reinterpret_cast<uintptr_t>(&Replies) ^ HighBits;
}

inline int32_t KELM_CALL RecordReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                              uintptr_t UserValue)
{
    auto *Replies = reinterpret_cast<TReplies *>(UserValue ^ HighBits);
    Replies->Add(TReply{Sender, Name != nullptr ? Name : "<null>", std::string(Text, static_cast<size_t>(Length)),
                        Text[Length] == '\0', UserValue, GetCurrentThreadId()});
    return 0;
}

// A copy of the built module in a run folder, loaded with LoadLibraryA and
// driven through the four exports that GetProcAddress finds by their
// undecorated names.
class TModuleCopy {
public:
    // Name: the copy's file name, which the settings file's follows.
    explicit TModuleCopy(std::string Folder, std::string Name = "KELMSetup.dll")
        : FFolder(std::move(Folder)), FName(std::move(Name))
    {
        const std::string Source = ExeFolder() + KELM_MODULE_FROM_TEST;
        if (!CopyFileA(Source.c_str(), FileName().c_str(), FALSE))
            throw std::runtime_error("cannot copy " + Source + " to " + FileName());
    }
    ~TModuleCopy() { Unload(); }
    TModuleCopy(const TModuleCopy &) = delete;
    TModuleCopy &operator=(const TModuleCopy &) = delete;

    const std::string &Name() const { return FName; }
    std::string FileName() const { return FFolder + FName; }
    std::string IniFile() const { return FFolder + FName.substr(0, FName.rfind('.')) + ".ini"; }

    void Load()
    {
        FModule = LoadLibraryA(FileName().c_str());
        if (FModule == nullptr)
            throw std::runtime_error("LoadLibraryA(" + FileName() + ") failed: " + std::to_string(GetLastError()));
        Init = Resolve<Init_Plugin_Proc>("Init_Plugin");
        GetName = Resolve<GetName_Plugin_Proc>("GetName_Plugin");
        Command = Resolve<Command_Plugin_Proc>("Command_Plugin");
        Finalize = Resolve<Finalize_Plugin_Proc>("Finalize_Plugin");
    }

    FARPROC Find(const char *Name) const { return GetProcAddress(FModule, Name); }

    void Start(TReplies &Replies) { Start(&RecordReply, UserValueOf(Replies)); }

    // Starts the module with a callback of the caller's; Stop and Unload
    // finalize it.
    void Start(PluginCallback Callback, uintptr_t UserValue)
    {
        const char *Name = nullptr;
        Init(&Name, Callback, UserValue);
        FStarted = true;
        ASSERT_STREQ(Name, "KELMSetup");
    }

    // Queues one command: the type byte, then Text.
    void Send(uintptr_t Sender, char Type, const std::string &Text)
    {
        std::string Buffer(1, Type);
        Buffer += Text;
        EXPECT_EQ(Command(Sender, Buffer.data(), static_cast<uint32_t>(Buffer.size())), 0);
    }

    void Stop()
    {
        if (FStarted)
            Finalize();
        FStarted = false;
    }

    // Unloads the module as a host would that forgets Finalize_Plugin.
    void FreeWithoutFinalize()
    {
        if (FModule != nullptr)
            FreeLibrary(FModule);
        FModule = nullptr;
        FStarted = false;
    }

    void Unload()
    {
        Stop();
        if (FModule != nullptr)
            FreeLibrary(FModule);
        FModule = nullptr;
    }

    Init_Plugin_Proc Init = nullptr;
    GetName_Plugin_Proc GetName = nullptr;
    Command_Plugin_Proc Command = nullptr;
    Finalize_Plugin_Proc Finalize = nullptr;

private:
    template <class T> T Resolve(const char *Name)
    {
        FARPROC Address = GetProcAddress(FModule, Name);
        if (Address == nullptr)
            throw std::runtime_error(std::string("KELMSetup.dll does not export ") + Name);
        return reinterpret_cast<T>(reinterpret_cast<void *>(Address));
    }

    std::string FFolder;
    std::string FName;
    HMODULE FModule = nullptr;
    bool FStarted = false;
};

// One request's answer: the replies to one sender that came one after the
// other (the worker answers a request in full before it takes the next).
struct TAnswer {
    uintptr_t Sender;
    std::vector<std::string> Texts;
};

inline std::vector<TAnswer> Answers(const std::vector<TReply> &Replies)
{
    std::vector<TAnswer> All;
    for (const TReply &Reply : Replies) {
        if (All.empty() || All.back().Sender != Reply.Sender)
            All.push_back(TAnswer{Reply.Sender, {}});
        All.back().Texts.push_back(Reply.Text);
    }
    return All;
}

// What the rows database (KELM_TEST_ROWS_DB) appends to a request for Node,
// one text a reply: its four fixed rows, in their order.
inline std::vector<std::string> RowsAppended(int Node)
{
    const std::string CallNode = ",CALLNODE=" + std::to_string(Node);
    return {CallNode + ",KELMTYPE=4464,KELMNODE=101,KELMTASKID=1001",
            CallNode + ",KELMTYPE=-1,KELMNODE=102,KELMTASKID=1002",
            CallNode + ",KELMTYPE=-2,KELMNODE=103,KELMTASKID=1003",
            CallNode + ",KELMTYPE=7,KELMNODE=-2147483648,KELMTASKID=2147483647"};
}

enum class TAnswerKind { Full, Echo, Wrong };

// An answer to the setup request Request (its text after the type byte)
// from the rows database, where it names Node: the four rows, the request
// echoed once, or anything else.
inline TAnswerKind RowsAnswerKind(const TAnswer &Answer, const std::string &Request, int Node)
{
    const std::string Received = std::string(1, KELM_COMMAND_SETUP_REQUEST) + Request;
    if (Answer.Texts.size() == 1 && Answer.Texts[0] == Received)
        return TAnswerKind::Echo;
    const std::vector<std::string> Rows = RowsAppended(Node);
    if (Answer.Texts.size() != Rows.size())
        return TAnswerKind::Wrong;
    for (size_t I = 0; I < Rows.size(); ++I)
        if (Answer.Texts[I] != Received + Rows[I])
            return TAnswerKind::Wrong;
    return TAnswerKind::Full;
}

// The [DB] section for Database on the test server. DBTime, DBLang and
// Protocol are left out: the module writes their defaults back.
inline std::string SettingsFor(const std::string &Database)
{
    return "[DB]\r\nDBFile=" + Database + "\r\nDBUser=" + Env("KELM_TEST_DB_USER") +
           "\r\nDBPass=" + Env("KELM_TEST_DB_PASSWORD") + "\r\n";
}

// A request text no other test sends, for finding its own lines.
inline std::string UniqueTag()
{
    static std::atomic<int> Counter{0};
    return std::to_string(GetCurrentProcessId()) + "x" + std::to_string(GetTickCount()) + "x" +
           std::to_string(++Counter);
}

// The marker that follows a test's requests: the arrival of its first reply
// means that everything queued before it has been answered.
inline std::string MarkerText(const std::string &Tag)
{
    return MarkerStart.substr(1) + Tag;
}

// The start of every reply to the marker Marker.
inline std::string MarkerReply(const std::string &Marker)
{
    return std::string(1, KELM_COMMAND_SETUP_REQUEST) + Marker;
}

// The log file of the hour of Time of the module named Module:
// Logs\YYYY_MM_DD\HH_KELMSetup.dll.log beside this program.
inline std::string LogFileName(const SYSTEMTIME &Time, const std::string &Module = "KELMSetup.dll")
{
    char Name[64];
    std::snprintf(Name, sizeof Name, "Logs\\%04u_%02u_%02u\\%02u_", Time.wYear, Time.wMonth, Time.wDay,
                  Time.wHour);
    return ExeFolder() + Name + Module + ".log";
}

// The text of the log files that the lines written between From and To may
// be in, for each hour that the two times span.
inline std::string LogText(const SYSTEMTIME &From, const SYSTEMTIME &To, const std::string &Module = "KELMSetup.dll")
{
    std::string Text = ReadFile(LogFileName(From, Module));
    if (From.wHour != To.wHour || From.wDay != To.wDay)
        Text += ReadFile(LogFileName(To, Module));
    return Text;
}

// The module's log text written from the making of this object on: the log
// files only grow, so what they held then is left out.
class TLogSince {
public:
    explicit TLogSince(std::string Module = "KELMSetup.dll") : FModule(std::move(Module))
    {
        GetLocalTime(&FFrom);
        FBefore = ReadFile(LogFileName(FFrom, FModule));
    }

    std::string Text() const
    {
        SYSTEMTIME To{};
        GetLocalTime(&To);
        const std::string All = LogText(FFrom, To, FModule);
        return All.rfind(FBefore, 0) == 0 ? All.substr(FBefore.size()) : All;
    }

private:
    std::string FModule;
    SYSTEMTIME FFrom{};
    std::string FBefore;
};

// The last Length characters of Text, for a failure message.
inline std::string TailOf(const std::string &Text, size_t Length = 4000)
{
    return Text.size() > Length ? "..." + Text.substr(Text.size() - Length) : Text;
}

// The lines of Text that hold Needle, each with its line end.
inline std::vector<std::string> LinesWith(const std::string &Text, const std::string &Needle)
{
    std::vector<std::string> Lines;
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        End = End == std::string::npos ? Text.size() : End + 1;
        const std::string Line = Text.substr(Start, End - Start);
        if (Line.find(Needle) != std::string::npos)
            Lines.push_back(Line);
        Start = End;
    }
    return Lines;
}

} // namespace kelm::wintest

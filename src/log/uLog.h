// The log classes and the module log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "kelm/logserver.h"
#include "log/ModuleLog.h"
#include "platform/Clock.h"
#include "platform/DynLib.h"
#include "platform/SyncObjs.h"
#include "rtl/SysUtils.h"

namespace kelm {

// Abstract base: owns the object's lock.
class tCustomLog {
public:
    tCustomLog() = default;
    virtual ~tCustomLog() = default;
    tCustomLog(const tCustomLog &) = delete;
    tCustomLog &operator=(const tCustomLog &) = delete;

    // Appends one time-stamped line. True when the write call succeeded.
    virtual bool Write(std::string_view Message) = 0;

protected:
    TCriticalSection FLock; // serialises every file write of this object
};

// Appends lines to one file. Every line opens, appends and closes the file.
// A line is "HH:NN:SS.ZZZ " (Write, WriteTo) or nothing (WriteRaw,
// WriteRawTo), the message, CR LF; at most 8191 bytes, the message cut so
// that the line end always fits. The write operations return false when the
// file name is empty or the file cannot be written; they do not throw for
// that. Safe to call from several threads.
//
// The four write operations go through one hook, WriteLine; a descendant
// that sends lines elsewhere overrides that hook alone.
class tFileLog : public tCustomLog {
public:
    explicit tFileLog(std::string FileName);

    bool Write(std::string_view Message) final;
    // With a non-empty Prefix (and file name) the line goes to the file
    // "<folder>Prefix_<name>" beside the current one.
    bool WriteTo(std::string_view Message, std::string_view Prefix);
    bool WriteRaw(std::string_view Message);
    bool WriteRawTo(std::string_view Message, std::string_view Prefix);

    // The file the next line goes to. Takes no lock itself, and a
    // descendant's version may change the object's state (the current file
    // name, what it keeps for the next line): a caller other than the write
    // operations, which call it with the lock held, must hold the object's
    // lock (Lock, Unlock) around it.
    virtual std::string GetFileName();

protected:
    // Writes one line, time-stamped or not, with the line's Prefix (empty
    // for Write and WriteRaw). This version appends it to the file, holding
    // the lock from GetFileName to the file's close.
    virtual bool WriteLine(std::string_view Message, std::string_view Prefix, bool TimeStamped);

    // Called with the lock held when a line could not be appended. True when
    // the file name came from a shortcut that did not make sure of its folder
    // (the shortcut is dropped then), so that one more try with a name
    // worked out in full may succeed.
    virtual bool ForgetShortcuts() { return false; }

    std::string FFileName; // the current file name; guarded by FLock
};

// Works the file name out anew for every line by expanding a date/time
// pattern, and creates the file's folder when it is missing. GetFileName
// stores the empty name when the folder cannot be made or the name would be
// longer than the system takes (it is never cut to another name), and throws
// std::runtime_error("Unable to create directory") when the expansion has no
// folder part.
//
// The expansion is kept and used again while the date/time fields that the
// pattern uses are unchanged, and a folder once made sure of is not looked
// at again while the expansions stay in it; a line that then cannot be
// written is tried once more with the name worked out in full
// (ForgetShortcuts).
class tTimeSeparatedFileLog : public tFileLog {
public:
    explicit tTimeSeparatedFileLog(std::string Pattern);

    std::string GetFileName() override;

protected:
    bool ForgetShortcuts() override;

    std::string FPattern;

private:
    bool SameExpansion(const TSystemTime &Time) const noexcept;

    // Which fields besides the date and the hour the expansion depends on.
    bool FUsesMinute = true;
    bool FUsesSecond = true;
    bool FUsesMilliseconds = true;
    bool FExpansionKept = false; // FExpansion and FExpandedAt are valid
    TSystemTime FExpandedAt{};
    std::string FExpansion;   // kept only while its folder is known to exist
    std::string FReadyFolder; // the folder last made sure of, or empty
    bool FShortcutTaken = false; // the last GetFileName skipped a check
};

// The module log's class. Given a non-empty log-server name, it loads the
// log-server client library (KELM_LOGSERVER_LIBRARY) and offers every line to
// it first; a line goes to the file only when the library refuses it (lowest
// 8 bits of its result 0) or no library is bound. Without a name, or when the
// library is missing or lacks an entry point, it is a plain
// tTimeSeparatedFileLog. The binding is made by the constructor where the
// load hook may load libraries, else (Windows) once, by the first line
// offered; it is released by the destructor only. The library is called
// without the log's lock, from any thread that writes.
class tUniLog : public tTimeSeparatedFileLog {
public:
    // Binds the library named LogServerName at once or at the first line, as
    // Binding says. An error raised by DLL_Initialize finalises and unloads
    // the library and leaves the constructor (or, bound at the first line,
    // leaves the log without a library).
    tUniLog(std::string Pattern, const std::string &LogServerName, TLogServerBinding Binding = {});
    // Calls DLL_Finalize when bound, then unloads the library unless Binding
    // said to keep it loaded.
    ~tUniLog() override;

protected:
    // Write and WriteTo pass the current local time, WriteRaw and WriteRawTo
    // pass 0. The message is passed whole, up to a zero byte in it. An error
    // raised by the library leaves the operation without writing the line.
    bool WriteLine(std::string_view Message, std::string_view Prefix, bool TimeStamped) override;

private:
    void BindLogServer(const std::string &LogServerName);
    // True when the library is bound and took the line. The time passed is
    // the local time now when TimeStamped, else 0.
    bool OfferToLogServer(bool TimeStamped, std::string_view Message, std::string_view Prefix);

    TDynamicLibrary FLibHandle; // the client library; loaded only while bound
    // Its entry points: all three set while bound, all none otherwise.
    DLL_Initialize_Proc FInitialize = nullptr;
    DLL_Finalize_Proc FFinalize = nullptr;
    DLL_MessageToLogServer_Proc FMessageToLogServer = nullptr;
    // The binding left to the first line: the server's name, and the flag
    // that makes it once (the fields above are written inside it).
    std::string FDeferredServerName;
    std::once_flag FDeferredBind;
    bool FUnloadAtEnd = true;
};

// Loads FileName through the system's search; when that fails and FileName
// has no folder part, loads it from the host executable's folder. The result
// holds no library when both fail.
TDynamicLibrary LoadLibraryWithHostFallback(const std::string &FileName);

// Time as an OLE Automation date: days since 1899-12-30 00:00, with the time
// of day as the fraction of a day.
double DateTimeToOleDate(const TSystemTime &Time) noexcept;

// The module log; none until CreateModuleLog succeeds.
extern tUniLog *ModuleLog;
// File-name parts of the host executable and of this module, set by
// CreateModuleLog, empty before.
std::string &HostExeName();
std::string &ModuleFileName();

// Text with each carriage return written as \r and each line feed as \n;
// every other byte as it is.
std::string EscapeLineBreaks(std::string_view Text);

// The log-server name for this module from the host's INI file, or empty.
std::string ReadLogServerName();
// The date/time pattern of the module log's files,
// "<host folder>Logs/YYYY_MM_DD/HH_<module file>.log", whose expansion gives
// HostFolder and ModuleFile exactly as they stand, whatever they hold.
std::string ModuleLogPattern(std::string_view HostFolder, std::string_view ModuleFile);

} // namespace kelm

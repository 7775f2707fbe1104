// The settings file is read and written here, by the rules of IniText.h
// (those of the system's own profile functions, which know no file names
// outside the ANSI code page and write their file in place), with the
// wide-character file functions: its name is UTF-8 (FileSystemNames_win32.h),
// its text the bytes as they stand.
//
// Hosts that start together read and write one settings file at once. Every
// read and every write of a settings file, in every process of the module,
// takes that file's turn first: a named mutex of the module's own, named after
// the file's full name, waited for TurnWaitMs at the most. Within its turn:
// - a read opens the file sharing everything, and reads it again while it
//   finds it locked, being written by another program, empty or without the
//   end of its last line (a cut file), for ReadSettleMs at the most; so a
//   read that comes while another program writes the file in place gives no
//   defaults that stand in for its keys;
// - a write puts the whole new text into a copy in the same folder (named
//   in the "\\?\" form, so that it fits wherever the file does), makes it
//   durable, and renames it over the file in one step: readers see the old
//   file or the new one, never a part of either. The system refuses that
//   rename while any other handle holds the file open (a reader of another
//   program, a virus scanner, a backup agent, a host of an older version);
//   it is tried again for ReplaceWaitMs. Where it is still refused, the file
//   is written where it is, as one write followed by the new end, under a
//   lock of all its bytes: the module's readers wait for the turn, and the
//   system refuses another program's read of locked bytes rather than show
//   it a part of the text. A write that gets no turn fails and leaves the
//   file as it was.
#include "platform/IniProfile.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/FilePrimitives.h"
#include "platform/FileSystemNames_win32.h"
#include "platform/IniText.h"

#undef GetPrivateProfileString
#undef WritePrivateProfileString

namespace kelm {

namespace {

// One open handle, closed when the object goes.
class THandle {
public:
    explicit THandle(HANDLE Handle) noexcept : FHandle(Handle) {}
    ~THandle()
    {
        if (Valid())
            ::CloseHandle(FHandle);
    }
    THandle(const THandle &) = delete;
    THandle &operator=(const THandle &) = delete;

    HANDLE Get() const noexcept { return FHandle; }
    bool Valid() const noexcept { return FHandle != INVALID_HANDLE_VALUE && FHandle != nullptr; }

private:
    HANDLE FHandle;
};

// The security for a new settings file, which holds a database password in
// the clear: one entry that gives the user of the process full access, and
// nothing inherited from the folder, so that no one else may open it
// (administrators can still take ownership). Wine turns such a descriptor
// into the file mode 0600.
class TOwnerOnlySecurity {
public:
    // False when the process's user or the descriptor cannot be had.
    bool Make() noexcept
    {
        HANDLE Token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &Token))
            return false;
        const THandle TokenHandle(Token);
        DWORD Size = 0;
        ::GetTokenInformation(Token, TokenUser, nullptr, 0, &Size);
        if (Size == 0)
            return false;
        FUser.resize(Size);
        if (!::GetTokenInformation(Token, TokenUser, FUser.data(), Size, &Size))
            return false;
        PSID User = reinterpret_cast<TOKEN_USER *>(FUser.data())->User.Sid;

        const DWORD AclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(User);
        FAcl.resize(AclSize);
        PACL Acl = reinterpret_cast<PACL>(FAcl.data());
        return ::InitializeAcl(Acl, AclSize, ACL_REVISION) &&
               ::AddAccessAllowedAce(Acl, ACL_REVISION, FILE_ALL_ACCESS, User) &&
               ::InitializeSecurityDescriptor(&FDescriptor, SECURITY_DESCRIPTOR_REVISION) &&
               ::SetSecurityDescriptorDacl(&FDescriptor, TRUE, Acl, FALSE) &&
               ::SetSecurityDescriptorControl(&FDescriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    PSECURITY_DESCRIPTOR Descriptor() noexcept { return &FDescriptor; }

private:
    std::vector<BYTE> FUser; // TOKEN_USER with the user's SID
    std::vector<BYTE> FAcl;
    SECURITY_DESCRIPTOR FDescriptor{};
};

// The security for the copy of an existing file: the file's own access
// list, less the entries that it inherits from its folder, which the copy
// inherits anew as a new file there does (so that they do not become
// entries of its own); protected when the file's list is. Without a list of
// the file's own (none can be read, as on a file system without them, or all
// its entries are inherited) the copy gets what a new file in the folder
// gets.
class TCopiedSecurity {
public:
    // False when the copy is to get the folder's default.
    bool Make(const std::wstring &FileName)
    {
        DWORD Size = 0;
        ::GetFileSecurityW(FileName.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &Size);
        if (Size == 0)
            return false;
        FOriginal.resize(Size);
        if (!::GetFileSecurityW(FileName.c_str(), DACL_SECURITY_INFORMATION, FOriginal.data(), Size, &Size))
            return false;
        BOOL Present = FALSE, Defaulted = FALSE;
        PACL Dacl = nullptr;
        SECURITY_DESCRIPTOR_CONTROL Control = 0;
        DWORD Revision = 0;
        ACL_SIZE_INFORMATION AclSize{};
        if (!::GetSecurityDescriptorDacl(FOriginal.data(), &Present, &Dacl, &Defaulted) || !Present ||
            Dacl == nullptr || !::GetSecurityDescriptorControl(FOriginal.data(), &Control, &Revision) ||
            !::GetAclInformation(Dacl, &AclSize, sizeof AclSize, AclSizeInformation))
            return false;

        FAcl.resize(AclSize.AclBytesInUse);
        PACL Acl = reinterpret_cast<PACL>(FAcl.data());
        if (!::InitializeAcl(Acl, static_cast<DWORD>(FAcl.size()), Dacl->AclRevision))
            return false;
        for (DWORD I = 0; I < Dacl->AceCount; ++I) {
            void *Ace = nullptr;
            if (!::GetAce(Dacl, I, &Ace))
                return false;
            const auto *Header = static_cast<const ACE_HEADER *>(Ace);
            if ((Header->AceFlags & INHERITED_ACE) != 0)
                continue;
            if (!::AddAce(Acl, Dacl->AclRevision, MAXDWORD, Ace, Header->AceSize))
                return false;
        }
        const bool Protected = (Control & SE_DACL_PROTECTED) != 0;
        if (Acl->AceCount == 0 && !Protected)
            return false;
        return ::InitializeSecurityDescriptor(&FDescriptor, SECURITY_DESCRIPTOR_REVISION) &&
               ::SetSecurityDescriptorDacl(&FDescriptor, TRUE, Acl, FALSE) &&
               (!Protected || ::SetSecurityDescriptorControl(&FDescriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
    }
    PSECURITY_DESCRIPTOR Descriptor() noexcept { return &FDescriptor; }

private:
    std::vector<BYTE> FOriginal; // the file's descriptor, self-relative
    std::vector<BYTE> FAcl;      // its own entries
    SECURITY_DESCRIPTOR FDescriptor{};
};

// How long a read or a write waits for the file's turn; how long a read
// reads again a file that it finds locked, empty or cut; how long a write
// tries again the rename that the system refuses while another handle holds
// the file open. A turn is held for one read or one write (milliseconds,
// ReplaceWaitMs with a held file), so TurnWaitMs stands for many hosts in
// line.
constexpr ULONGLONG TurnWaitMs = 5000;
constexpr ULONGLONG ReadSettleMs = 250;
constexpr ULONGLONG ReplaceWaitMs = 250;
constexpr DWORD RetryPauseMs = 5;

// The turn of one settings file among every process of the module: a named
// mutex, named after the file's full name (its "\\?\" form with ASCII
// letters in upper case, hashed), in the global namespace where the system
// allows it, so that hosts of every session take turns, and in the
// session's own otherwise. The turn is its thread's; released at
// destruction. A holder that ended without releasing it (WAIT_ABANDONED)
// gives it up to the next one: every write of the module leaves a whole
// file at every step.
class TFileTurn {
public:
    TFileTurn(const std::wstring &LongName, ULONGLONG WaitMs) noexcept
    {
        unsigned long long Hash = 14695981039346656037ull;
        for (wchar_t C : LongName) {
            if (C >= L'a' && C <= L'z')
                C = static_cast<wchar_t>(C - L'a' + L'A');
            Hash = (Hash ^ static_cast<unsigned short>(C)) * 1099511628211ull;
        }
        wchar_t Name[64];
        for (const wchar_t *Space : {L"Global", L"Local"}) {
            std::swprintf(Name, sizeof Name / sizeof Name[0], L"%ls\\KELMSetup.settings.%016llx", Space, Hash);
            FMutex = ::CreateMutexW(nullptr, FALSE, Name);
            if (FMutex != nullptr || ::GetLastError() != ERROR_ACCESS_DENIED)
                break;
        }
        if (FMutex == nullptr)
            return;
        const DWORD Wait = ::WaitForSingleObject(FMutex, static_cast<DWORD>(WaitMs));
        FHeld = Wait == WAIT_OBJECT_0 || Wait == WAIT_ABANDONED;
    }
    ~TFileTurn()
    {
        if (FHeld)
            ::ReleaseMutex(FMutex);
        if (FMutex != nullptr)
            ::CloseHandle(FMutex);
    }
    TFileTurn(const TFileTurn &) = delete;
    TFileTurn &operator=(const TFileTurn &) = delete;

    bool Held() const noexcept { return FHeld; }

private:
    HANDLE FMutex = nullptr;
    bool FHeld = false;
};

enum class TReadResult { Read, Missing, Failed };

// The whole text of the file Name in Content, read as it settles: a file
// that another program holds without sharing (a sharing violation), whose
// bytes it holds locked, that is empty, or whose last line has no line end
// is read again for ReadSettleMs, and taken as it is then (a file without
// the end of its last line once two reads agree). Missing for a file or
// folder that does not exist; Failed when it cannot be read (also a folder
// of that name).
TReadResult ReadSettled(const std::wstring &Name, std::string &Content)
{
    const ULONGLONG Start = ::GetTickCount64();
    std::optional<std::string> Previous;
    for (;;) {
        const bool Late = ::GetTickCount64() - Start >= ReadSettleMs;
        Content.clear();
        bool Again = false;
        {
            const THandle File(::CreateFileW(Name.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!File.Valid()) {
                const DWORD Error = ::GetLastError();
                if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND)
                    return TReadResult::Missing;
                if (Error != ERROR_SHARING_VIOLATION || Late)
                    return TReadResult::Failed;
                Again = true;
            } else if (::GetFileType(File.Get()) != FILE_TYPE_DISK) {
                return TReadResult::Failed;
            } else if (!ReadAll(reinterpret_cast<TFileBits>(File.Get()), Content)) {
                if (::GetLastError() != ERROR_LOCK_VIOLATION || Late)
                    return TReadResult::Failed;
                Again = true;
            }
        }
        if (!Again) {
            const bool Whole = !Content.empty() && (Content.back() == '\n' || Content.back() == '\r');
            if (Whole || Late || (!Content.empty() && Previous == Content))
                return TReadResult::Read;
            Previous = Content;
        }
        ::Sleep(RetryPauseMs);
    }
}

// The folder part of the long name Name, with its backslash.
std::wstring FolderOf(const std::wstring &Name)
{
    const std::size_t End = Name.find_last_of(L'\\');
    return End == std::wstring::npos ? std::wstring() : Name.substr(0, End + 1);
}

// How many names a write tries for its copy before it gives up: another
// process may have left a copy of the same name behind (process numbers
// come again).
constexpr unsigned CopyNameTries = 16;

// The name of a copy in the folder of the long name Name that no other
// write of this process uses and, as far as can be told, no other process
// either: "~<process>-<number>.tmp" in hexadecimal.
std::wstring CopyName(const std::wstring &Name)
{
    static std::atomic<unsigned> Counter{0};
    wchar_t Copy[32];
    std::swprintf(Copy, sizeof Copy / sizeof Copy[0], L"~%lx-%x.tmp", ::GetCurrentProcessId(), ++Counter);
    return FolderOf(Name) + Copy;
}

// Content written over the file Name where it stands, for where the copy
// cannot replace it: one write from its start and the new end, under an
// exclusive lock of all its bytes, then made durable. False when the file
// cannot be opened for writing or locked, or a step fails.
bool WriteInPlace(const std::wstring &Name, const std::string &Content)
{
    const THandle File(::CreateFileW(Name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!File.Valid())
        return false;
    OVERLAPPED All{};
    if (!::LockFileEx(File.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &All))
        return false;
    LONG High = 0;
    ::SetLastError(NO_ERROR);
    const bool Done = (::SetFilePointer(File.Get(), 0, &High, FILE_BEGIN) != INVALID_SET_FILE_POINTER ||
                       ::GetLastError() == NO_ERROR) &&
                      WriteAll(reinterpret_cast<TFileBits>(File.Get()), Content) && ::SetEndOfFile(File.Get()) &&
                      ::FlushFileBuffers(File.Get());
    ::UnlockFileEx(File.Get(), 0, MAXDWORD, MAXDWORD, &All);
    return Done;
}

std::string CutTo(std::string_view Text, std::size_t BufSize)
{
    if (BufSize == 0)
        return {};
    return std::string(Text.substr(0, BufSize - 1));
}

} // namespace

std::string GetPrivateProfileString(std::string_view Section, std::string_view Key, std::string_view Default,
                                    std::size_t BufSize, const std::string &FileName)
{
    try {
        const std::wstring Name = LongWideName(FileName);
        std::string Content;
        if (!Name.empty()) {
            // Without the turn (a holder that does not let go), the read
            // goes on: the module's own writes replace the file whole.
            const TFileTurn Turn(Name, TurnWaitMs);
            if (ReadSettled(Name, Content) == TReadResult::Read) {
                const std::optional<std::string_view> Value = FindIniValue(Content, Section, Key);
                if (Value)
                    return CutTo(*Value, BufSize);
            }
        }
        return CutTo(IniDefault(Default), BufSize);
    } catch (...) {
        return {};
    }
}

bool WritePrivateProfileString(std::string_view Section, std::string_view Key, std::string_view Value,
                               const std::string &FileName)
{
    try {
        const std::wstring Name = LongWideName(FileName);
        if (Name.empty())
            return false;
        const TFileTurn Turn(Name, TurnWaitMs);
        if (!Turn.Held())
            return false;

        std::string Content;
        const TReadResult Read = ReadSettled(Name, Content);
        if (Read == TReadResult::Failed)
            return false;
        const bool Exists = Read == TReadResult::Read;

        // Opening for writing tells whether the file may be changed at all
        // (read-only, access denied, held open by a program that shares no
        // writing) before the rename, which needs only the right to delete
        // it, replaces it.
        DWORD Attributes = FILE_ATTRIBUTE_NORMAL;
        if (Exists) {
            const THandle File(::CreateFileW(Name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            BY_HANDLE_FILE_INFORMATION Info{};
            if (!File.Valid() || !::GetFileInformationByHandle(File.Get(), &Info))
                return false;
            // Windows refuses to open a read-only file for writing; Wine
            // lets its superuser do so, and the rename would replace it.
            if ((Info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
                return false;
            Attributes = Info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
            if (Attributes == 0)
                Attributes = FILE_ATTRIBUTE_NORMAL;
        }
        const std::string NewContent = WithIniValue(Content, Section, Key, Value);
        if (Exists && NewContent == Content)
            return true;

        // The copy: the new text, the file's access list and attributes; a
        // new file's copy is its owner's only.
        SECURITY_ATTRIBUTES Security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        TOwnerOnlySecurity OwnerOnly;
        TCopiedSecurity Copied;
        if (!Exists) {
            if (!OwnerOnly.Make())
                return false;
            Security.lpSecurityDescriptor = OwnerOnly.Descriptor();
        } else if (Copied.Make(Name)) {
            Security.lpSecurityDescriptor = Copied.Descriptor();
        }
        std::unique_ptr<TTempFileName> Copy;
        std::wstring CopyWide;
        for (unsigned Try = 0; Try < CopyNameTries && !Copy; ++Try) {
            CopyWide = CopyName(Name);
            const THandle File(::CreateFileW(CopyWide.c_str(), GENERIC_WRITE, 0, &Security, CREATE_NEW, Attributes,
                                             nullptr));
            if (!File.Valid()) {
                // Another's file of that name (CREATE_NEW found it): it is
                // left alone, and the next name is tried.
                if (::GetLastError() == ERROR_FILE_EXISTS)
                    continue;
                return false;
            }
            Copy = std::make_unique<TTempFileName>(Utf8Name(CopyWide));
            if (!WriteAll(reinterpret_cast<TFileBits>(File.Get()), NewContent) || !::FlushFileBuffers(File.Get()))
                return false;
        }
        if (!Copy)
            return false;

        // A rename within one folder: readers see the old file or the new
        // one, never a part of either. The system refuses to replace a file
        // that another handle holds open, with ERROR_ACCESS_DENIED or, for
        // a handle that does not share deletion, ERROR_SHARING_VIOLATION
        // (Wine answers the first for both).
        const ULONGLONG Start = ::GetTickCount64();
        for (;;) {
            if (::MoveFileExW(CopyWide.c_str(), Name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                Copy->Keep();
                return true;
            }
            const DWORD Refusal = ::GetLastError();
            if (Refusal != ERROR_ACCESS_DENIED && Refusal != ERROR_SHARING_VIOLATION)
                return false;
            if (::GetTickCount64() - Start >= ReplaceWaitMs)
                break;
            ::Sleep(RetryPauseMs);
        }
        Copy.reset();
        return Exists && WriteInPlace(Name, NewContent);
    } catch (...) {
        return false;
    }
}

} // namespace kelm

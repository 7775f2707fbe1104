// The private-profile functions are the system's own. A write goes through
// a copy where it can: WritePrivateProfileStringA writes the new text back
// into the same file (Wine truncates it and writes its whole parse tree
// anew; Windows keeps the other lines as they were but also writes into the
// file itself), so a failure in the middle of that write (a full disk, a
// crash, the power) would leave the settings file cut short. Here the system
// edits a copy of the file in the same folder, and the copy, once complete
// and flushed, is renamed over the file in one step.
//
// Where that form cannot be had, the write is the system's own, on the file
// itself, as WritePrivateProfileStringA alone would make it: where the
// copy's name would not fit the longest file name the system takes (the
// file's own name does), and where the system refuses to replace the file
// (another program holds it open, sharing deletion or not: a second host
// reading it, a virus scanner, a backup agent). What that gives up is the
// all-or-nothing replacement: a failure in the middle of the system's write
// can leave the file cut short, as it can for any program that writes its
// settings with the profile functions.
#include "platform/IniProfile.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/FilePrimitives.h"
#include "platform/Paths.h"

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
    bool Make(const std::string &FileName)
    {
        DWORD Size = 0;
        ::GetFileSecurityA(FileName.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &Size);
        if (Size == 0)
            return false;
        FOriginal.resize(Size);
        if (!::GetFileSecurityA(FileName.c_str(), DACL_SECURITY_INFORMATION, FOriginal.data(), Size, &Size))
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

// The folder of FileName, with its delimiter: what comes before its
// last backslash, slash or drive colon; empty for a bare name.
std::string FolderOf(const std::string &FileName)
{
    const std::size_t End = FileName.find_last_of(PathDelimiters());
    return End == std::string::npos ? std::string() : FileName.substr(0, End + 1);
}

// How many names a write tries for its copy before it gives up: another
// process may have left a copy of the same name behind (process numbers
// come again).
constexpr unsigned CopyNameTries = 16;

// The name of a copy in FileName's folder that no other write of this
// process uses and, as far as can be told, no other process either:
// "~<process>-<number>.tmp" in hexadecimal, shorter than a settings file's
// own name, so that the copy fits wherever the file does.
std::string CopyName(const std::string &FileName)
{
    static std::atomic<unsigned> Counter{0};
    char Name[32];
    const int Length = std::snprintf(Name, sizeof Name, "~%lx-%x.tmp", ::GetCurrentProcessId(), ++Counter);
    return FolderOf(FileName) + std::string(Name, static_cast<std::size_t>(Length));
}

// The system's own write of Key=Value into FileName itself, for where the
// copy cannot replace the file. A file that does not exist yet is first
// made empty with the owner-only security of a new settings file, and is
// removed again when the write fails. Returns the system's answer.
bool WriteInPlace(const std::string &SectionText, const std::string &KeyText, const std::string &ValueText,
                  const std::string &FileName, bool Exists)
{
    std::unique_ptr<TTempFileName> Made;
    if (!Exists) {
        TOwnerOnlySecurity OwnerOnly;
        if (!OwnerOnly.Make())
            return false;
        SECURITY_ATTRIBUTES Security{sizeof(SECURITY_ATTRIBUTES), OwnerOnly.Descriptor(), FALSE};
        const THandle File(::CreateFileA(FileName.c_str(), GENERIC_WRITE, 0, &Security, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!File.Valid())
            return false;
        Made = std::make_unique<TTempFileName>(FileName);
    }
    if (!::WritePrivateProfileStringA(SectionText.c_str(), KeyText.c_str(), ValueText.c_str(), FileName.c_str()))
        return false;
    if (Made)
        Made->Keep();
    return true;
}

} // namespace

std::string GetPrivateProfileString(std::string_view Section, std::string_view Key, std::string_view Default,
                                    std::size_t BufSize, const std::string &FileName)
{
    if (BufSize == 0)
        return {};
    const std::string SectionText(Section), KeyText(Key), DefaultText(Default);
    const DWORD Size = BufSize > MAXDWORD ? MAXDWORD : static_cast<DWORD>(BufSize);
    std::string Buffer(Size, '\0');
    const DWORD Length = ::GetPrivateProfileStringA(SectionText.c_str(), KeyText.c_str(), DefaultText.c_str(),
                                                    Buffer.data(), Size, FileName.c_str());
    Buffer.resize(Length < Size ? Length : Size - 1);
    return Buffer;
}

bool WritePrivateProfileString(std::string_view Section, std::string_view Key, std::string_view Value,
                               const std::string &FileName)
{
    try {
        // Opening for writing tells whether the file may be changed at all
        // (read-only, access denied, held open by a program that shares no
        // writing) before the rename, which needs only the right to delete
        // it, replaces it.
        std::string Content;
        DWORD Attributes = FILE_ATTRIBUTE_NORMAL;
        bool Exists = false;
        {
            const THandle File(::CreateFileA(FileName.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!File.Valid() && ::GetLastError() != ERROR_FILE_NOT_FOUND)
                return false;
            if (File.Valid()) {
                BY_HANDLE_FILE_INFORMATION Info{};
                if (!::GetFileInformationByHandle(File.Get(), &Info) || !ReadAll(reinterpret_cast<TFileBits>(File.Get()), Content))
                    return false;
                // Windows refuses to open a read-only file for writing; Wine
                // lets its superuser do so, and the rename would replace it.
                if ((Info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
                    return false;
                Attributes = Info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
                if (Attributes == 0)
                    Attributes = FILE_ATTRIBUTE_NORMAL;
                Exists = true;
            }
        }

        // The copy: the file's text, its access list and attributes; a new
        // file's copy is its owner's only.
        SECURITY_ATTRIBUTES Security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        TOwnerOnlySecurity OwnerOnly;
        TCopiedSecurity Copied;
        if (!Exists) {
            if (!OwnerOnly.Make())
                return false;
            Security.lpSecurityDescriptor = OwnerOnly.Descriptor();
        } else if (Copied.Make(FileName)) {
            Security.lpSecurityDescriptor = Copied.Descriptor();
        }
        const std::string SectionText(Section), KeyText(Key), ValueText(Value);
        std::unique_ptr<TTempFileName> Copy;
        for (unsigned Try = 0; Try < CopyNameTries && !Copy; ++Try) {
            std::string Name = CopyName(FileName);
            if (Name.size() > MaxPathLength())
                return WriteInPlace(SectionText, KeyText, ValueText, FileName, Exists);
            const THandle File(::CreateFileA(Name.c_str(), GENERIC_WRITE, 0, &Security, CREATE_NEW, Attributes,
                                             nullptr));
            if (!File.Valid()) {
                // Another's file of that name (CREATE_NEW found it): it is
                // left alone, and the next name is tried.
                if (::GetLastError() == ERROR_FILE_EXISTS)
                    continue;
                return false;
            }
            Copy = std::make_unique<TTempFileName>(std::move(Name));
            if (!WriteAll(reinterpret_cast<TFileBits>(File.Get()), Content))
                return false;
        }
        if (!Copy)
            return false;

        if (!::WritePrivateProfileStringA(SectionText.c_str(), KeyText.c_str(), ValueText.c_str(),
                                          Copy->Name().c_str()))
            return false;

        // Read back what the system wrote, and make it durable before it
        // takes the file's place. An unchanged text leaves the file alone.
        std::string NewContent;
        {
            const THandle File(::CreateFileA(Copy->Name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!File.Valid() || !ReadAll(reinterpret_cast<TFileBits>(File.Get()), NewContent))
                return false;
            if (Exists && NewContent == Content)
                return true;
            if (!::FlushFileBuffers(File.Get()))
                return false;
        }
        // A rename within one folder: readers see the old file or the new
        // one, never a part of either. The system refuses to replace a file
        // that another handle holds open, with ERROR_ACCESS_DENIED or, for
        // a handle that does not share deletion, ERROR_SHARING_VIOLATION
        // (Wine answers the first for both); the file is then written where
        // it is, as far as the holder's sharing allows.
        if (!::MoveFileExA(Copy->Name().c_str(), FileName.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            const DWORD Refusal = ::GetLastError();
            if (Refusal != ERROR_ACCESS_DENIED && Refusal != ERROR_SHARING_VIOLATION)
                return false;
            Copy.reset();
            return WriteInPlace(SectionText, KeyText, ValueText, FileName, Exists);
        }
        Copy->Keep();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace kelm

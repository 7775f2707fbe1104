#include "db/ib/IBIntf.h"

#include <atomic>
#include <mutex>

#include "db/ib/IB.h"
#include "db/ib/IBInternal.h"
#include "platform/DynLib.h"

namespace kelm {

namespace {

std::mutex GLoadLock; // guards the library name and loading

std::string &LibraryName()
{
    static std::string Name = KELM_FBCLIENT_LIBRARY;
    return Name;
}
TIBClientApi GApi{};
std::atomic<const TIBClientApi *> GLoadedApi{nullptr}; // &GApi once every function is resolved

// Loaded when the built-in name cannot be; empty when nothing is tried next.
constexpr const char *FallbackLibraryName = KELM_FBCLIENT_FALLBACK_LIBRARY;
std::string GLoadingName; // the file whose functions are being resolved; guarded by GLoadLock

template <class TFunction>
void Resolve(const TDynamicLibrary &Library, const char *Name, TFunction &Slot)
{
    std::string Error;
    void *Address = Library.Symbol(Name, &Error);
    if (Address == nullptr)
        throw EIBClientError("Client library \"" + GLoadingName + "\" lacks a function. " + Error);
    Slot = reinterpret_cast<TFunction>(Address);
}

} // namespace

void LoadIBClientLibrary()
{
    std::lock_guard<std::mutex> Guard(GLoadLock);
    if (GLoadedApi.load(std::memory_order_acquire) != nullptr)
        return;

    if (LibraryName().empty())
        throw EIBClientError("Cannot load the database client library: no file name is set");
    TDynamicLibrary Library;
    std::string Error;
    GLoadingName = LibraryName();
    if (!Library.Load(GLoadingName, &Error)) {
        // Only after the built-in name: a name that a test set is tried alone.
        std::string FallbackError;
        if (*FallbackLibraryName == '\0' || LibraryName() != KELM_FBCLIENT_LIBRARY ||
            !Library.Load(FallbackLibraryName, &FallbackError))
            throw EIBClientError("Cannot load the database client library. " + Error +
                                 (FallbackError.empty() ? "" : " " + FallbackError));
        GLoadingName = FallbackLibraryName;
    }

    TIBClientApi Api{};
    Resolve(Library, "isc_attach_database", Api.isc_attach_database);
    Resolve(Library, "isc_detach_database", Api.isc_detach_database);
    Resolve(Library, "isc_database_info", Api.isc_database_info);
    Resolve(Library, "isc_start_multiple", Api.isc_start_multiple);
    Resolve(Library, "isc_commit_transaction", Api.isc_commit_transaction);
    Resolve(Library, "isc_rollback_transaction", Api.isc_rollback_transaction);
    Resolve(Library, "isc_dsql_allocate_statement", Api.isc_dsql_allocate_statement);
    Resolve(Library, "isc_dsql_prepare", Api.isc_dsql_prepare);
    Resolve(Library, "isc_dsql_describe", Api.isc_dsql_describe);
    Resolve(Library, "isc_dsql_execute", Api.isc_dsql_execute);
    Resolve(Library, "isc_dsql_fetch", Api.isc_dsql_fetch);
    Resolve(Library, "isc_dsql_free_statement", Api.isc_dsql_free_statement);
    Resolve(Library, "fb_interpret", Api.fb_interpret);
    Resolve(Library, "fb_cancel_operation", Api.fb_cancel_operation);

    // The library is never unloaded: the embedded engine starts threads of its
    // own inside it, which would run on in unmapped code. It stays in the
    // process, whatever happens to this module, once it has been loaded.
    Library.Release();
    GApi = Api;
    GLoadedApi.store(&GApi, std::memory_order_release);
}

std::string IBClientLibraryName()
{
    std::lock_guard<std::mutex> Guard(GLoadLock);
    return LibraryName();
}

void SetIBClientLibraryName(const std::string &FileName)
{
    std::lock_guard<std::mutex> Guard(GLoadLock);
    LibraryName() = FileName;
    GLoadedApi.store(nullptr, std::memory_order_release);
}

const TIBClientApi &IBApi() noexcept
{
    return *GLoadedApi.load(std::memory_order_acquire);
}

} // namespace kelm

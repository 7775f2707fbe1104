/*
 * Opens, reuses and closes the session's one database connection, and decides when not to try at
 * all. DBOpen first checks whether an earlier timeout still forbids attempts, then tests the
 * existing connection, and only then connects with the current settings. A timeout in any of these
 * steps goes through FailFast, whose stored end time and reason the next DBOpen reads. Shutdown
 * shortens the waits first, then closes, then frees the objects.
 */
#include "db/KELMDBTools.h"

#include <exception>
#include <mutex>

#include "db/ib/IB.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBTransaction.h"
#include "db/ib/IBQuery.h"
#include "log/ModuleLog.h"
#include "rtl/SysUtils.h"
#include "settings/KELMSettings.h"

namespace kelm {

namespace {

constexpr std::string_view SCreateDBControlsOK = "CreateDBControls:: OK";
constexpr std::string_view SDestroyDBControlsOK = "DestroyDBControls:: OK";
constexpr std::string_view SDBOpenConnecting = "<%8d> DBOpen:: Connecting to %s";
constexpr std::string_view SDBOpenConnected = "<%8d> DBOpen:: Successfully connected to database";
constexpr std::string_view SDBOpenFailed = "<%8d> DBOpen:: Cannot connect to database: %s";
constexpr std::string_view SDBCloseDisconnected = "<%8d> DBClose:: Successfully disconnected from database";
constexpr std::string_view SDBCloseFailed = "<%8d> DBClose:: Cannot disconnect from database: %s";

// Appended to the reason when a time of failing fast starts; the next pattern serves the requests
// refused during it.
constexpr std::string_view SFailingFast = "; no connection is tried for the next %d ms";
constexpr std::string_view SStillFailingFast = "%s; no connection is tried for another %d ms";

// The names of the parameter-list lines that DBOpen sets.
constexpr std::string_view SUserNameParam = "User_Name";
constexpr std::string_view SPasswordParam = "Password";
constexpr std::string_view SCharsetParam = "lc_ctype";

} // namespace

TKELMDBSession::TKELMDBSession(const TKELMSettings &Settings) : FSettings(Settings)
{
    // If this throws, the destructor does not run, but the members already made are freed by their
    // own destructors.
    CreateDBControls();
}

TKELMDBSession::~TKELMDBSession()
{
    // Comes first so that the requests DBClose makes wait no longer than DBStopGrace; the objects
    // go last because DBClose uses them.
    BeginShutdown();
    DBClose();
    DestroyDBControls();
}

void TKELMDBSession::CreateDBControls()
{
    // Creating the connection loads the client library; when that fails,
    // nothing has been made.
    DBConnection = std::make_unique<TIBDatabase>();
    DBTransaction = std::make_unique<TIBTransaction>(*DBConnection);
    DBQuery = std::make_unique<TIBQuery>(*DBConnection, *DBTransaction);
    DBConnection->SetRequestTimeout(DBRequestTimeout);
    DBConnection->SetConnectTimeout(DBConnectTimeout);
    LogMessage(SCreateDBControlsOK);
}

void TKELMDBSession::DestroyDBControls() noexcept
{
    DBQuery.reset();
    DBTransaction.reset();
    DBConnection.reset();
    LogMessage(SDestroyDBControlsOK);
}

std::optional<std::chrono::steady_clock::time_point> TKELMDBSession::NextIdleTick() const noexcept
{
    return DBConnection->IdleTickDue();
}

void TKELMDBSession::RunIdleTimer() noexcept
{
    // The mutex is not recursive, so the caller must not hold DBLock here.
    const std::lock_guard<std::mutex> Lock(DBCriticalSection);
    DBConnection->RunIdleTimer(std::chrono::steady_clock::now());
}

void TKELMDBSession::BeginShutdown() noexcept
{
    // Takes no lock: a worker blocked in a request holds it, and waiting for it would mean waiting
    // for the very request to be cut short.
    DBConnection->Shutdown(DBStopGrace);
}

std::string TKELMDBSession::FailFast(std::string Reason)
{
    FFailFastUntil = std::chrono::steady_clock::now() + DBFailFastTime;
    // Stored without the added text, so that each later refusal can state its own time left: after
    // "timeout", a DBOpen 4 s later logs "timeout; no connection is tried for another 6000 ms".
    FFailFastReason = std::move(Reason);
    return FFailFastReason + Format(SFailingFast, {int64_t{DBFailFastTime.count()}});
}

int32_t TKELMDBSession::DBOpen() noexcept
{
    // The components report statements to no outside monitor, so there is
    // no monitoring to switch off.
    int32_t Result = -1;
    const auto Start = std::chrono::steady_clock::now();
    try {
        // Failing fast: each request says why it was not tried.
        if (const auto Now = std::chrono::steady_clock::now(); Now < FFailFastUntil) {
            // Rounded up, so that a remainder of 0.3 ms is logged as 1 and not as 0.
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(FFailFastUntil - Now);
            LogFormat(SDBOpenFailed,
                      {ElapsedSince(Start), Format(SStillFailingFast, {std::string_view(FFailFastReason),
                                                                       int64_t{Left.count()}})});
            return Result;
        }
        // A connection test that was abandoned is the failure of this
        // attempt: connecting again would wait on the same server.
        const TIBDatabase::TConnectionTest Test = DBConnection->TestConnection();
        // A live connection is reused as it is; changed settings take effect only at the next
        // connect.
        if (Test.Connected)
            return 0;
        if (!Test.Abandoned.empty()) {
            LogFormat(SDBOpenFailed, {ElapsedSince(Start), FailFast(Test.Abandoned)});
            return Result;
        }
        DBConnection->SetIdleTimer(FSettings.DBTime);
        DBConnection->SetDatabaseName(FSettings.DBFile);
        TIBParams &Params = DBConnection->Params();
        // Drops the lines of an earlier attempt before the current settings are filled in.
        Params.Clear();
        Params.SetValue(SUserNameParam, FSettings.DBUser);
        Params.SetValue(SPasswordParam, FSettings.DBPass);
        Params.SetValue(SCharsetParam, FSettings.DBLang);
        LogFormat(SDBOpenConnecting, {ElapsedSince(Start), FSettings.DBFile});
        DBConnection->Open();
        LogFormat(SDBOpenConnected, {ElapsedSince(Start)});
        Result = 0;
    } catch (const EIBTimeoutError &E) {
        // Only a timeout starts a time of failing fast; after other errors the next request may
        // try again at once.
        LogFormat(SDBOpenFailed, {ElapsedSince(Start), FailFast(E.what())});
    } catch (const std::exception &E) {
        LogFormat(SDBOpenFailed, {ElapsedSince(Start), E.what()});
    } catch (...) {
        LogFormat(SDBOpenFailed, {ElapsedSince(Start), SUnknownError});
    }
    return Result;
}

void TKELMDBSession::DBClose() noexcept
{
    const auto Start = std::chrono::steady_clock::now();
    // Without a connection there is nothing to commit or close, and nothing is logged.
    if (!DBConnection->TestConnected())
        return;
    try {
        if (DBTransaction->InTransaction())
            DBTransaction->Commit();
    } catch (...) {
        // Closing ends the transaction all the same.
    }
    try {
        DBConnection->Close();
        LogFormat(SDBCloseDisconnected, {ElapsedSince(Start)});
    } catch (const std::exception &E) {
        LogFormat(SDBCloseFailed, {ElapsedSince(Start), E.what()});
    } catch (...) {
        LogFormat(SDBCloseFailed, {ElapsedSince(Start), SUnknownError});
    }
}

} // namespace kelm

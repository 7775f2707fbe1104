#include "db/KELMDBTools.h"

#include <exception>

#include "db/ib/IB.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBQuery.h"
#include "log/uLog.h"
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

// The names of the parameter-list lines that DBOpen sets.
constexpr std::string_view SUserNameParam = "User_Name";
constexpr std::string_view SPasswordParam = "Password";
constexpr std::string_view SCharsetParam = "lc_ctype";

} // namespace

int64_t ElapsedSince(int64_t Start) noexcept
{
    return GetMilliseconds() - Start;
}

TKELMDBSession::TKELMDBSession(const TKELMSettings &Settings) : FSettings(Settings)
{
    CreateDBControls();
}

TKELMDBSession::~TKELMDBSession()
{
    DBConnection->StopIdleTimer();
    DBClose();
    DestroyDBControls();
}

void TKELMDBSession::CreateDBControls()
{
    // Creating the connection loads the client library; when that fails,
    // nothing has been made.
    DBConnection = std::make_unique<TIBDatabase>();
    DBQuery = std::make_unique<TIBQuery>();
    DBTransaction = std::make_unique<TIBTransaction>();
    DBConnection->SetLoginPrompt(false);
    DBConnection->SetDefaultTransaction(DBTransaction.get());
    DBConnection->SetIdleTimerLock(&DBCriticalSection);
    DBQuery->SetDatabase(DBConnection.get());
    DBQuery->SetTransaction(DBTransaction.get());
    LogMessage(SCreateDBControlsOK);
}

void TKELMDBSession::DestroyDBControls() noexcept
{
    DBTransaction.reset();
    DBQuery.reset();
    DBConnection.reset();
    LogMessage(SDestroyDBControlsOK);
}

int32_t TKELMDBSession::DBOpen() noexcept
{
    // The components report statements to no outside monitor, so there is
    // no monitoring to switch off.
    int32_t Result = -1;
    const int64_t Start = GetMilliseconds();
    try {
        if (DBConnection->TestConnected())
            return 0;
        DBConnection->SetIdleTimer(FSettings.DBTime);
        DBConnection->SetDatabaseName(FSettings.DBFile);
        TIBParams &Params = DBConnection->Params();
        Params.Clear();
        Params.SetValue(SUserNameParam, FSettings.DBUser);
        Params.SetValue(SPasswordParam, FSettings.DBPass);
        Params.SetValue(SCharsetParam, FSettings.DBLang);
        LogFormat(SDBOpenConnecting, {ElapsedSince(Start), FSettings.DBFile});
        DBConnection->Open();
        LogFormat(SDBOpenConnected, {ElapsedSince(Start)});
        Result = 0;
    } catch (const std::exception &E) {
        LogFormat(SDBOpenFailed, {ElapsedSince(Start), E.what()});
    } catch (...) {
        LogFormat(SDBOpenFailed, {ElapsedSince(Start), SUnknownError});
    }
    return Result;
}

void TKELMDBSession::DBClose() noexcept
{
    const int64_t Start = GetMilliseconds();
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

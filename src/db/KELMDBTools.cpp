#include "db/KELMDBTools.h"

#include <exception>
#include <memory>

#include "db/KELMDBControls.h"
#include "db/ib/IB.h"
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

constexpr const char *SNoDBControls = "The database objects do not exist";
constexpr const char *SUnknownFailure = "Unknown error";

// The names of the parameter-list lines that DBOpen sets.
constexpr std::string_view SUserNameParam = "User_Name";
constexpr std::string_view SPasswordParam = "Password";
constexpr std::string_view SCharsetParam = "lc_ctype";

} // namespace

TIBDatabase *DBConnection = nullptr;
TIBQuery *DBQuery = nullptr;
TIBTransaction *DBTransaction = nullptr;
TCriticalSection *DBCriticalSection = nullptr;

int64_t ElapsedSince(int64_t Start) noexcept
{
    return GetMilliseconds() - Start;
}

void LogFormatted(std::string_view Pattern, std::initializer_list<TFormatArg> Args) noexcept
{
    try {
        LogMessage(Format(Pattern, Args));
    } catch (...) {
    }
}

void DBLock()
{
    if (DBCriticalSection != nullptr)
        DBCriticalSection->Enter();
}

void DBUnlock()
{
    if (DBCriticalSection != nullptr)
        DBCriticalSection->Leave();
}

void CreateDBControls()
{
    // Creating the connection loads the client library; when that fails,
    // nothing has been made.
    auto Connection = std::make_unique<TIBDatabase>();
    auto Query = std::make_unique<TIBQuery>();
    auto Transaction = std::make_unique<TIBTransaction>();
    Connection->SetLoginPrompt(false);
    Connection->SetDefaultTransaction(Transaction.get());
    Connection->SetIdleTimerLock(DBCriticalSection);
    Query->SetDatabase(Connection.get());
    Query->SetTransaction(Transaction.get());
    DBConnection = Connection.release();
    DBQuery = Query.release();
    DBTransaction = Transaction.release();
    LogMessage(SCreateDBControlsOK);
}

void DestroyDBControls() noexcept
{
    delete DBTransaction;
    DBTransaction = nullptr;
    delete DBQuery;
    DBQuery = nullptr;
    delete DBConnection;
    DBConnection = nullptr;
    LogMessage(SDestroyDBControlsOK);
}

void DBInit()
{
    DBCriticalSection = new TCriticalSection;
    try {
        CreateDBControls();
    } catch (...) {
        delete DBCriticalSection;
        DBCriticalSection = nullptr;
        throw;
    }
}

void DBDone() noexcept
{
    if (DBCriticalSection == nullptr)
        return;
    if (DBConnection != nullptr)
        DBConnection->StopIdleTimer();
    DBClose();
    DestroyDBControls();
    delete DBCriticalSection;
    DBCriticalSection = nullptr;
}

int32_t DBOpen() noexcept
{
    // The components report statements to no outside monitor, so there is
    // no monitoring to switch off.
    int32_t Result = -1;
    const int64_t Start = GetMilliseconds();
    try {
        if (DBConnection == nullptr)
            throw EIBClientError(SNoDBControls);
        if (DBConnection->TestConnected())
            return 0;
        DBConnection->SetIdleTimer(DBTime);
        DBConnection->SetDatabaseName(DBFile);
        TIBParams &Params = DBConnection->Params();
        Params.Clear();
        Params.SetValue(SUserNameParam, DBUser);
        Params.SetValue(SPasswordParam, DBPass);
        Params.SetValue(SCharsetParam, DBLang);
        LogFormatted(SDBOpenConnecting, {ElapsedSince(Start), DBFile});
        DBConnection->Open();
        LogFormatted(SDBOpenConnected, {ElapsedSince(Start)});
        Result = 0;
    } catch (const std::exception &E) {
        LogFormatted(SDBOpenFailed, {ElapsedSince(Start), E.what()});
    } catch (...) {
        LogFormatted(SDBOpenFailed, {ElapsedSince(Start), SUnknownFailure});
    }
    return Result;
}

void DBClose() noexcept
{
    const int64_t Start = GetMilliseconds();
    if (DBConnection == nullptr || !DBConnection->TestConnected())
        return;
    try {
        if (DBTransaction != nullptr && DBTransaction->InTransaction())
            DBTransaction->Commit();
    } catch (...) {
        // Closing ends the transaction all the same.
    }
    try {
        DBConnection->Close();
        LogFormatted(SDBCloseDisconnected, {ElapsedSince(Start)});
    } catch (const std::exception &E) {
        LogFormatted(SDBCloseFailed, {ElapsedSince(Start), E.what()});
    } catch (...) {
        LogFormatted(SDBCloseFailed, {ElapsedSince(Start), SUnknownFailure});
    }
}

} // namespace kelm

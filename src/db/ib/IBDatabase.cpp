#include "db/ib/IBDatabase.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "db/ib/IB.h"
#include "db/ib/IBAttach.h"
#include "db/ib/IBInternal.h"
#include "db/ib/IBIntf.h"
#include "db/ib/IBQuery.h"
#include "platform/Network.h"
#include "rtl/SysUtils.h"
#include "rtl/Thread.h"

namespace kelm {

namespace {

constexpr const char *SDatabaseNameMissing = "Database name is missing";
constexpr const char *SNegativeTimeout = "Timeout values cannot be negative";
constexpr const char *SLoginPromptOn =
    "The login prompt is not available: the parameter list must give user name and password";
constexpr const char *SDatabaseNameTooLong = "Database name is too long";
constexpr const char *SParamsTooLong = "The database parameter list is too long";
constexpr const char *STransactionActive = "Transaction is active";
constexpr const char *SNoDefaultDatabase = "The transaction has no database";

constexpr std::size_t MaximumDPBValueLength = 255;
constexpr std::string_view DefaultServerPort = "3050";
constexpr short ConnectionTestAnswerSize = 512;

struct TDPBItem {
    const char *Name;
    unsigned char Code;
};

constexpr TDPBItem DPBItems[] = {
    {"user_name", isc_dpb_user_name},
    {"password", isc_dpb_password},
    {"lc_ctype", isc_dpb_lc_ctype},
};

std::string_view LineName(std::string_view Line) noexcept
{
    return Line.substr(0, Line.find('='));
}

std::string_view TrimBlanks(std::string_view Text) noexcept
{
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t'))
        Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t'))
        Text.remove_suffix(1);
    return Text;
}

bool StartsWithNoCase(std::string_view Text, std::string_view Start) noexcept
{
    return Text.size() >= Start.size() && SameText(Text.substr(0, Start.size()), Start);
}

// "host", "host:port" or "[v6]", "[v6]:port" (PortSeparator ':'), or the
// same with '/' before the port; Node starts at NodeStart in the name.
std::optional<TIBServerAddress> SplitNode(std::string_view Node, std::size_t NodeStart, char PortSeparator)
{
    TIBServerAddress Server;
    Server.HostStart = NodeStart;
    std::string_view Port;
    if (!Node.empty() && Node.front() == '[') {
        const std::size_t Close = Node.find(']');
        if (Close == std::string_view::npos)
            return std::nullopt;
        Server.Host = std::string(Node.substr(1, Close - 1));
        Server.HostLength = Close + 1;
        const std::string_view Rest = Node.substr(Close + 1);
        if (!Rest.empty()) {
            if (Rest.front() != PortSeparator)
                return std::nullopt;
            Port = Rest.substr(1);
        }
    } else {
        const std::size_t Separator = Node.find(PortSeparator);
        Server.Host = std::string(Node.substr(0, Separator));
        Server.HostLength = Server.Host.size();
        if (Separator != std::string_view::npos)
            Port = Node.substr(Separator + 1);
    }
    if (Server.Host.empty() || Server.Host.find_first_of("/\\:") != std::string::npos)
        return std::nullopt;
    Server.Port = Port.empty() ? std::string(DefaultServerPort) : std::string(Port);
    return Server;
}

} // namespace

std::optional<TIBServerAddress> TcpServerOf(std::string_view DatabaseName)
{
    struct TScheme {
        std::string_view Text;
        TAddressFamily Family;
    };
    for (const TScheme &Scheme : {TScheme{"inet://", TAddressFamily::Any}, TScheme{"inet4://", TAddressFamily::IPv4},
                                  TScheme{"inet6://", TAddressFamily::IPv6}}) {
        if (StartsWithNoCase(DatabaseName, Scheme.Text)) {
            const std::string_view Rest = DatabaseName.substr(Scheme.Text.size());
            const std::size_t Slash = Rest.find('/', Rest.empty() || Rest.front() != '[' ? 0 : Rest.find(']'));
            if (Slash == std::string_view::npos)
                return std::nullopt;
            std::optional<TIBServerAddress> Server = SplitNode(Rest.substr(0, Slash), Scheme.Text.size(), ':');
            if (Server)
                Server->Family = Scheme.Family;
            return Server;
        }
    }
    if (DatabaseName.find("://") != std::string_view::npos || StartsWithNoCase(DatabaseName, "\\\\"))
        return std::nullopt;
    std::size_t Colon = DatabaseName.find(':');
    if (!DatabaseName.empty() && DatabaseName.front() == '[') {
        const std::size_t Close = DatabaseName.find(']');
        Colon = Close == std::string_view::npos ? std::string_view::npos : DatabaseName.find(':', Close);
    }
    // No node, or a drive letter.
    if (Colon == std::string_view::npos || Colon < 2)
        return std::nullopt;
    return SplitNode(DatabaseName.substr(0, Colon), 0, '/');
}

std::string WithServerHost(std::string_view DatabaseName, const TIBServerAddress &Server, std::string_view Address)
{
    std::string Name(DatabaseName.substr(0, Server.HostStart));
    if (Address.find(':') != std::string_view::npos)
        Name.append(1, '[').append(Address).append(1, ']');
    else
        Name.append(Address);
    return Name.append(DatabaseName.substr(Server.HostStart + Server.HostLength));
}

// The thread behind a connection's idle timer. It ticks every period until
// stopped; each tick holds the connection's timer lock and does nothing once
// the timer is stopped, so a stopped timer waiting for the lock never touches
// the connection again.
class TIBIdleTimer final : public TThread {
public:
    TIBIdleTimer(TIBDatabase &Database, TCriticalSection *Lock, int32_t Period)
        : TThread(true), FDatabase(Database), FLock(Lock), FPeriod(Period)
    {
        Resume();
    }
    ~TIBIdleTimer() override
    {
        Stop();
        WaitFor();
    }

    void SetPeriod(int32_t Period)
    {
        {
            std::lock_guard<std::mutex> Guard(FWaitLock);
            FPeriod = Period;
            FRestart = true;
        }
        FWake.notify_all();
    }

    void Stop() noexcept
    {
        {
            std::lock_guard<std::mutex> Guard(FWaitLock);
            Terminate();
        }
        FWake.notify_all();
    }

    // True once the thread needs neither the lock nor the connection any more.
    bool Finished() const noexcept { return FFinished.load(std::memory_order_acquire); }

protected:
    void Execute() override
    {
        using Clock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> Wait(FWaitLock);
        Clock::time_point Due = Clock::now() + std::chrono::milliseconds(FPeriod);
        while (!Terminated()) {
            if (FWake.wait_until(Wait, Due, [this] { return Terminated() || FRestart; })) {
                if (FRestart) {
                    FRestart = false;
                    Due = Clock::now() + std::chrono::milliseconds(FPeriod);
                }
                continue;
            }
            Wait.unlock();
            Tick();
            Wait.lock();
            Due += std::chrono::milliseconds(FPeriod);
            const Clock::time_point Now = Clock::now();
            if (Due < Now)
                Due = Now + std::chrono::milliseconds(FPeriod);
        }
        FFinished.store(true, std::memory_order_release);
    }

private:
    void Tick() noexcept
    {
        if (FLock == nullptr) {
            if (!Terminated())
                FDatabase.IdleTick();
            return;
        }
        TCriticalSectionGuard Guard(*FLock);
        if (!Terminated())
            FDatabase.IdleTick();
    }

    TIBDatabase &FDatabase;
    TCriticalSection *FLock;
    std::mutex FWaitLock; // guards FPeriod and FRestart; Stop sets the stop request under it
    std::condition_variable FWake;
    int32_t FPeriod;
    bool FRestart = false;
    std::atomic<bool> FFinished{false};
};

void TIBParams::SetValue(std::string_view Name, std::string_view Value)
{
    auto Found = std::find_if(FLines.begin(), FLines.end(),
                              [Name](const std::string &Line) { return SameText(LineName(Line), Name); });
    if (Value.empty()) {
        if (Found != FLines.end())
            FLines.erase(Found);
        return;
    }
    std::string Line;
    Line.reserve(Name.size() + 1 + Value.size());
    Line.append(Name).append(1, '=').append(Value);
    if (Found != FLines.end())
        *Found = std::move(Line);
    else
        FLines.push_back(std::move(Line));
}

std::string TIBParams::Value(std::string_view Name) const
{
    for (const std::string &Line : FLines) {
        if (SameText(LineName(Line), Name)) {
            const std::size_t Equals = Line.find('=');
            return Equals == std::string::npos ? std::string() : Line.substr(Equals + 1);
        }
    }
    return std::string();
}

std::string BuildDPB(const TIBParams &Params)
{
    std::string DPB(1, static_cast<char>(isc_dpb_version1));
    for (const std::string &Line : Params.Lines()) {
        const std::size_t Equals = Line.find('=');
        const std::string_view Name = TrimBlanks(std::string_view(Line).substr(0, Equals));
        const std::string_view Value =
            Equals == std::string::npos ? std::string_view() : std::string_view(Line).substr(Equals + 1);
        const auto Item = std::find_if(std::begin(DPBItems), std::end(DPBItems),
                                       [Name](const TDPBItem &Known) { return SameText(Known.Name, Name); });
        if (Item == std::end(DPBItems))
            throw EIBClientError("Unknown database parameter \"" + std::string(Name) + "\"");
        if (Value.size() > MaximumDPBValueLength)
            throw EIBClientError("The value of database parameter \"" + std::string(Name) + "\" is longer than " +
                                 std::to_string(MaximumDPBValueLength) + " bytes");
        DPB.push_back(static_cast<char>(Item->Code));
        DPB.push_back(static_cast<char>(static_cast<unsigned char>(Value.size())));
        DPB.append(Value);
    }
    return DPB;
}

namespace {

// Default deadline of a request on an open connection, and the time a
// cancelled one has to end before its connection is aborted.
constexpr std::chrono::milliseconds DefaultRequestTimeout{5000};
constexpr std::chrono::milliseconds CancelGrace{1000};

// Called by the watchdog's thread while a request of Handle is blocked.
void InterruptConnection(uint32_t Handle, TIBWatchdog::TStop How) noexcept
{
    ISC_STATUS_ARRAY Status{};
    isc_db_handle Copy = HandleFromBits(Handle);
    IBApi().fb_cancel_operation(Status, &Copy,
                                How == TIBWatchdog::TStop::Abort ? fb_cancel_abort : fb_cancel_raise);
}

std::string DidNotAnswer(const TIBWatchdog::TOutcome &Outcome)
{
    return "The database server did not answer within " + std::to_string(Outcome.Elapsed.count()) + " ms (" +
           Outcome.What + ")";
}

} // namespace

TIBDatabase::TImpl::TImpl() : Watchdog(&InterruptConnection, DefaultRequestTimeout, CancelGrace) {}

TIBDatabase::TIBDatabase()
{
    LoadIBClientLibrary();
    FImpl = std::make_unique<TImpl>();
}

TIBDatabase::~TIBDatabase()
{
    StopIdleTimer();
    ForceClose();
    for (TIBQuery *Query : FQueries)
        Query->FDatabase = nullptr;
    for (TIBTransaction *Transaction : FTransactions)
        Transaction->FDatabase = nullptr;
}

void TIBDatabase::SetDefaultTransaction(TIBTransaction *Transaction)
{
    if (Transaction != nullptr)
        Transaction->SetDefaultDatabase(this);
    FDefaultTransaction = Transaction;
}

void TIBDatabase::SetIdleTimer(int32_t Milliseconds)
{
    if (Milliseconds < 0)
        throw EIBClientError(SNegativeTimeout);
    // Timers stopped earlier may still wait for the lock that the caller may
    // hold; only those that have ended are released here.
    FRetiredTimers.erase(std::remove_if(FRetiredTimers.begin(), FRetiredTimers.end(),
                                        [](const std::unique_ptr<TIBIdleTimer> &Timer) { return Timer->Finished(); }),
                         FRetiredTimers.end());
    if (Milliseconds == 0) {
        if (FIdleTimer) {
            FIdleTimer->Stop();
            FRetiredTimers.push_back(std::move(FIdleTimer));
        }
    } else if (!FIdleTimer) {
        FIdleTimer = std::make_unique<TIBIdleTimer>(*this, FIdleTimerLock, Milliseconds);
    } else if (Milliseconds != FIdleTimerPeriod) {
        FIdleTimer->SetPeriod(Milliseconds);
    }
    FIdleTimerPeriod = Milliseconds;
}

void TIBDatabase::SetRequestTimeout(std::chrono::milliseconds Timeout)
{
    FImpl->Watchdog.SetTimeout(Timeout);
}

void TIBDatabase::Shutdown(std::chrono::milliseconds Grace) noexcept
{
    FImpl->Watchdog.Shutdown(Grace);
    const std::lock_guard<std::mutex> Guard(FAttemptLock);
    FShutdownAt = std::chrono::steady_clock::now();
    FShutdownGrace = Grace;
    if (FAttempt)
        FAttempt->Wake();
}

std::chrono::steady_clock::time_point TIBDatabase::AttemptDeadline(std::chrono::steady_clock::time_point Start)
{
    const std::lock_guard<std::mutex> Guard(FAttemptLock);
    std::chrono::steady_clock::time_point Deadline = Start + FConnectTimeout;
    if (FShutdownAt)
        Deadline = std::min(Deadline, std::max(Start, *FShutdownAt) + FShutdownGrace);
    return Deadline;
}

void TIBDatabase::StopIdleTimer() noexcept
{
    FIdleTimer.reset();
    FRetiredTimers.clear();
}

bool TIBDatabase::Connected() const noexcept
{
    return FImpl->Handle != 0;
}

void TIBDatabase::Open()
{
    if (Connected())
        return;
    if (FDatabaseName.empty())
        throw EIBClientError(SDatabaseNameMissing);
    if (FLoginPrompt)
        throw EIBClientError(SLoginPromptOn);
    const std::string DPB = BuildDPB(FParams);
    if (FDatabaseName.size() > SHRT_MAX)
        throw EIBClientError(SDatabaseNameTooLong);
    if (DPB.size() > SHRT_MAX)
        throw EIBClientError(SParamsTooLong);

    const auto Start = std::chrono::steady_clock::now();
    // The client bounds its wait for the server's first answer, not the
    // rest of the attachment, nor the wait for the server to take the
    // connection; the attempt thread probes the server first, and the
    // attempt as a whole is given up at the deadline.
    std::string Attach = DPB;
    const auto Seconds = static_cast<int32_t>((FConnectTimeout.count() + 999) / 1000);
    Attach.push_back(static_cast<char>(isc_dpb_connect_timeout));
    Attach.push_back(static_cast<char>(sizeof Seconds));
    for (std::size_t Byte = 0; Byte < sizeof Seconds; ++Byte)
        Attach.push_back(static_cast<char>((static_cast<uint32_t>(Seconds) >> (8 * Byte)) & 0xFFu));

    MarkBusy();
    const std::shared_ptr<TIBAttachAttempt> Attempt =
        TIBAttachAttempt::Start({FDatabaseName, std::move(Attach), TcpServerOf(FDatabaseName), FConnectTimeout});
    {
        const std::lock_guard<std::mutex> Guard(FAttemptLock);
        FAttempt = Attempt;
    }
    std::optional<TIBAttachAttempt::TResult> Result;
    for (;;) {
        Result = Attempt->WaitUntil(AttemptDeadline(Start));
        if (Result || std::chrono::steady_clock::now() >= AttemptDeadline(Start))
            break;
    }
    {
        const std::lock_guard<std::mutex> Guard(FAttemptLock);
        FAttempt.reset();
    }
    if (!Result) {
        if (const std::optional<std::string> Reason = Attempt->Abandon())
            RaiseConnectTimeout(Start, *Reason);
        Result = Attempt->WaitUntil(std::chrono::steady_clock::now());
    }
    if (Result->Failure) {
        try {
            std::rethrow_exception(Result->Failure);
        } catch (const EIBTimeoutError &Failure) {
            RaiseConnectTimeout(Start, Failure.what());
        } catch (const EIBInterBaseError &Failure) {
            if (std::chrono::steady_clock::now() - Start >= FConnectTimeout)
                RaiseConnectTimeout(Start, Failure.what());
            throw;
        }
    }
    FImpl->Handle = Result->Handle;
    if (Result->Dialect < FSQLDialect)
        FSQLDialect = static_cast<int>(Result->Dialect);
}

void TIBDatabase::RaiseConnectTimeout(std::chrono::steady_clock::time_point Start, const std::string &Reason)
{
    const auto Elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
    throw EIBTimeoutError("The database server did not answer within " + std::to_string(Elapsed.count()) +
                          " ms (attach): " + Reason);
}

TIBDatabase::TConnectionTest TIBDatabase::TestConnection() noexcept
{
    TConnectionTest Test;
    if (!Connected())
        return Test;
    const char Item = static_cast<char>(isc_info_base_level);
    char Answer[ConnectionTestAnswerSize];
    ISC_STATUS_ARRAY Status{};
    const TIBRequestEnd End = Request("connection test", [&] {
        return IBApi().isc_database_info(Status, &FImpl->Handle, 1, &Item, ConnectionTestAnswerSize, Answer);
    });
    if (End.Failed()) {
        ForceClose();
        if (End.Outcome.End == TIBWatchdog::TEnd::Abandoned) {
            try {
                Test.Abandoned = DidNotAnswer(End.Outcome) + "; the connection was dropped";
            } catch (...) {
                Test.Abandoned = "The database server did not answer the connection test";
            }
        }
        return Test;
    }
    Test.Connected = true;
    return Test;
}

void TIBDatabase::Close()
{
    Disconnect(false);
}

void TIBDatabase::ForceClose() noexcept
{
    try {
        Disconnect(true);
    } catch (...) {
        FImpl->Handle = 0;
    }
}

void TIBDatabase::Disconnect(bool Force)
{
    if (!Connected())
        return;
    std::exception_ptr Failure;
    bool Dropping = Force;
    const std::vector<TIBQuery *> Queries = FQueries;
    for (TIBQuery *Query : Queries) {
        try {
            Query->Disconnecting(Dropping);
        } catch (...) {
            if (!Failure)
                Failure = std::current_exception();
            Dropping = true;
        }
    }
    const std::vector<TIBTransaction *> Transactions = FTransactions;
    for (TIBTransaction *Transaction : Transactions)
        Transaction->EndTransaction();

    ISC_STATUS_ARRAY Status{};
    // A failed detach leaves nothing usable behind: the handle is given up.
    if (Request("detach", [&] { return IBApi().isc_detach_database(Status, &FImpl->Handle); }).Failed() && !Failure)
        Failure = std::make_exception_ptr(IBErrorFromStatus(Status));
    FImpl->Handle = 0;
    if (Failure && !Force)
        std::rethrow_exception(Failure);
}

void TIBDatabase::IdleTick() noexcept
{
    if (!Connected())
        return;
    if (FIdle.exchange(true, std::memory_order_relaxed))
        ForceClose();
}

void TIBDatabase::RaiseRequestFailure(const TIBRequestEnd &End, const intptr_t *Status, bool ConnectionRequest,
                                      bool DropAlways)
{
    // After an abandoned request the connection is aborted, whatever the
    // failure says.
    if (End.Outcome.End == TIBWatchdog::TEnd::Abandoned) {
        EIBTimeoutError Failure(DidNotAnswer(End.Outcome) + "; the connection was dropped");
        ForceClose();
        throw Failure;
    }
    EIBInterBaseError Failure = IBErrorFromStatus(Status);
    bool Drop = DropAlways;
    for (int64_t Code : Failure.StatusCodes())
        Drop = Drop || IsLostConnectionCode(Code, ConnectionRequest);
    if (End.Outcome.End == TIBWatchdog::TEnd::Cancelled)
        Failure = EIBInterBaseError(DidNotAnswer(End.Outcome) + "; the request was cancelled: " + Failure.what(),
                                    Failure.StatusCodes());
    if (Drop)
        ForceClose();
    throw Failure;
}

void TIBDatabase::AddTransaction(TIBTransaction *Transaction)
{
    if (std::find(FTransactions.begin(), FTransactions.end(), Transaction) == FTransactions.end())
        FTransactions.push_back(Transaction);
}

void TIBDatabase::RemoveTransaction(TIBTransaction *Transaction) noexcept
{
    FTransactions.erase(std::remove(FTransactions.begin(), FTransactions.end(), Transaction), FTransactions.end());
    if (FDefaultTransaction == Transaction)
        FDefaultTransaction = nullptr;
}

void TIBDatabase::AddQuery(TIBQuery *Query)
{
    if (std::find(FQueries.begin(), FQueries.end(), Query) == FQueries.end())
        FQueries.push_back(Query);
}

void TIBDatabase::RemoveQuery(TIBQuery *Query) noexcept
{
    FQueries.erase(std::remove(FQueries.begin(), FQueries.end(), Query), FQueries.end());
}

TIBTransaction::TIBTransaction() : FImpl(std::make_unique<TImpl>())
{
    LoadIBClientLibrary();
}

TIBTransaction::~TIBTransaction()
{
    if (InTransaction()) {
        ISC_STATUS_ARRAY Status{};
        const auto Rollback = [&] { return IBApi().isc_rollback_transaction(Status, &FImpl->Handle); };
        if ((FDatabase != nullptr ? FDatabase->Request("rollback", Rollback).Status : Rollback()) != 0)
            FImpl->Handle = 0;
    }
    if (FDatabase != nullptr)
        FDatabase->RemoveTransaction(this);
}

void TIBTransaction::SetDefaultDatabase(TIBDatabase *Database)
{
    if (Database == FDatabase)
        return;
    if (InTransaction())
        throw EIBClientError(STransactionActive);
    if (FDatabase != nullptr)
        FDatabase->RemoveTransaction(this);
    FDatabase = Database;
    if (FDatabase != nullptr)
        FDatabase->AddTransaction(this);
}

bool TIBTransaction::InTransaction() const noexcept
{
    return FImpl->Handle != 0;
}

void TIBTransaction::StartTransaction()
{
    if (InTransaction())
        throw EIBClientError(STransactionActive);
    if (FDatabase == nullptr)
        throw EIBClientError(SNoDefaultDatabase);
    if (!FDatabase->Connected())
        throw EIBClientError(SDatabaseNotConnected);
    static const ISC_UCHAR EmptyTPB = 0;
    TIBTransactionEntry Entry{&FDatabase->FImpl->Handle, 0, &EmptyTPB};
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End = FDatabase->Request(
            "transaction start", [&] { return IBApi().isc_start_multiple(Status, &FImpl->Handle, 1, &Entry); });
        End.Failed()) {
        FImpl->Handle = 0;
        FDatabase->RaiseRequestFailure(End, Status, false);
    }
}

void TIBTransaction::Commit()
{
    if (!InTransaction())
        throw EIBClientError(STransactionNotActive);
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End =
            FDatabase->Request("commit", [&] { return IBApi().isc_commit_transaction(Status, &FImpl->Handle); });
        End.Failed())
        FDatabase->RaiseRequestFailure(End, Status, false);
}

void TIBTransaction::Rollback()
{
    if (!InTransaction())
        throw EIBClientError(STransactionNotActive);
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End =
            FDatabase->Request("rollback", [&] { return IBApi().isc_rollback_transaction(Status, &FImpl->Handle); });
        End.Failed())
        FDatabase->RaiseRequestFailure(End, Status, false);
}

void TIBTransaction::EndTransaction() noexcept
{
    if (!InTransaction())
        return;
    ISC_STATUS_ARRAY Status{};
    const auto Commit = [&] { return IBApi().isc_commit_transaction(Status, &FImpl->Handle); };
    const auto Rollback = [&] { return IBApi().isc_rollback_transaction(Status, &FImpl->Handle); };
    if ((FDatabase != nullptr ? FDatabase->Request("commit", Commit).Status : Commit()) == 0)
        return;
    if ((FDatabase != nullptr ? FDatabase->Request("rollback", Rollback).Status : Rollback()) == 0)
        return;
    FImpl->Handle = 0;
}

} // namespace kelm

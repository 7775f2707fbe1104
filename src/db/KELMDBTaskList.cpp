#include <exception>
#include <mutex>

#include "db/KELMDBTools.h"
#include "db/ib/IB.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBTransaction.h"
#include "db/ib/IBQuery.h"
#include "log/ModuleLog.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

// Filled with the node as a decimal integer only, so the text never carries
// anything from outside but digits and a sign.
constexpr std::string_view SSelectTaskList = "SELECT * FROM SP_GETKELMLISTBYNODE(%d)";
constexpr std::string_view STaskListCount = "<%8d> DBGetKELMListByCallNode(Node=%d):: Count=%d";
constexpr std::string_view STaskListFailed = "<%8d> DBGetKELMListByCallNode(Node=%d):: FAIL: %s";

constexpr std::string_view SKelmTaskIdColumn = "KELMTASKID";
constexpr std::string_view SKelmNodeColumn = "KELMNODE";
constexpr std::string_view SKelmTypeColumn = "KELMTYPE";
constexpr std::string_view SCallNodeColumn = "CALLNODE";

// Appends one entry; KelmType keeps the low 16 bits of its column's value.
void AddTaskEntry(int32_t CallNode, int32_t KelmType, int32_t KelmNode, int32_t KelmTaskId, TTaskList &List)
{
    TTaskEntry Entry{};
    Entry.CallNode = CallNode;
    Entry.KelmType = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(KelmType) & 0xFFFFu));
    Entry.KelmNode = KelmNode;
    Entry.KelmTaskId = KelmTaskId;
    List.push_back(Entry);
}

} // namespace

int32_t TKELMDBSession::DBGetKELMListByCallNode(int32_t Node, TTaskList &List) noexcept
{
    const std::lock_guard<std::mutex> Lock(DBCriticalSection);
    int32_t Result = -1;
    int32_t Count = 0;
    const auto Start = std::chrono::steady_clock::now();
    if (DBOpen() != 0)
        return Result;

    try {
        TIBWork Work(*DBTransaction, *DBQuery);
        DBQuery->SetSQL(Format(SSelectTaskList, {int64_t{Node}}));
        DBQuery->Open();

        // The columns are looked up by name once for all rows; without one
        // of them every row is unusable.
        const int KelmTaskIdColumn = DBQuery->FindField(SKelmTaskIdColumn);
        const int KelmNodeColumn = DBQuery->FindField(SKelmNodeColumn);
        const int KelmTypeColumn = DBQuery->FindField(SKelmTypeColumn);
        const int CallNodeColumn = DBQuery->FindField(SCallNodeColumn);
        const bool HasColumns = KelmTaskIdColumn >= 0 && KelmNodeColumn >= 0 && KelmTypeColumn >= 0 &&
                                CallNodeColumn >= 0;

        // A failing NULL test or fetch ends the rows; what was read stays.
        bool RowsFailed = false;
        try {
            while (!DBQuery->Eof()) {
                if (!DBQuery->Fields(0).IsNull() && HasColumns) {
                    try {
                        const int32_t KelmTaskId = DBQuery->Fields(KelmTaskIdColumn).AsInteger();
                        const int32_t KelmNode = DBQuery->Fields(KelmNodeColumn).AsInteger();
                        const int32_t KelmType = DBQuery->Fields(KelmTypeColumn).AsInteger();
                        const int32_t CallNode = DBQuery->Fields(CallNodeColumn).AsInteger();
                        AddTaskEntry(CallNode, KelmType, KelmNode, KelmTaskId, List);
                        ++Count;
                    } catch (...) {
                        // An unusable row is left out.
                    }
                }
                DBQuery->Next();
            }
        } catch (const EIBTimeoutError &) {
            throw; // the connection is gone: nothing is left to commit
        } catch (...) {
            RowsFailed = true;
        }
        Work.Commit();
        Result = RowsFailed ? -1 : Count;
        LogFormat(STaskListCount, {ElapsedSince(Start), int64_t{Node}, int64_t{Count}});
    } catch (const EIBTimeoutError &E) {
        LogFormat(STaskListFailed, {ElapsedSince(Start), int64_t{Node}, FailFast(E.what())});
    } catch (const std::exception &E) {
        Result = -1;
        LogFormat(STaskListFailed, {ElapsedSince(Start), int64_t{Node}, E.what()});
    } catch (...) {
        Result = -1;
        LogFormat(STaskListFailed, {ElapsedSince(Start), int64_t{Node}, SUnknownError});
    }
    return Result;
}

} // namespace kelm

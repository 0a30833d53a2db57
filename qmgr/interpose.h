// The recording and fault layer of libmqm: it stands between the C entry points (entry_points.cpp) and the
// verbs (verbs.h) and forwards every call to them. Around each call it copies what was passed and
// returned into a call record while recording is on, and consults the fault rules, which may stand
// in for the verb (it is then not called), report another result after the verb did its work, or
// break the connection. The verbs know nothing of it. The testing interface (testing.h) sets the
// layer up; with no fault rules and recording off a call costs it two atomic loads (the handles'
// names are looked up only for a record or a rule's filters).
// Internal to libmqm.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mqi.h"
#include "qmgr/call_record.h"

namespace zotmq {

struct AttrArrays;

struct FaultRule {
    int id = 0;
    testing::Fault fault;
    int seen = 0;  // fitting calls so far
    int hits = 0;  // times fired
};

// The layer's state: call records and fault rules, guarded by `mu`.
class Interposer {
public:
    // Never destroyed: other threads may still make calls while the process exits.
    static Interposer& Get();

    std::mutex mu;
    std::atomic<bool> recording{false};
    std::vector<testing::CallRecord> records;  // guarded by mu
    uint64_t next_seq = 1;                     // guarded by mu
    std::vector<FaultRule> faults;             // guarded by mu
    std::atomic<int> fault_count{0};  // faults.size(), read without the lock on every call
    int next_fault_id = 1;                     // guarded by mu

    // Consults the fault rules for one call; returns the fired rule's fault, if any.
    std::optional<testing::Fault> CheckFault(testing::Verb verb, MQHCONN hconn, MQHOBJ hobj,
                                             const std::string& queue);
    void Record(testing::CallRecord&& rec);
};

// The calls as the layer takes them from the C entry points, which have checked that pCompCode
// and pReason are there.
namespace layer {

void Connect(testing::Verb verb, const MQCHAR* pQMgrName, MQCNO* pCno, PMQHCONN pHconn,
             PMQLONG pCompCode, PMQLONG pReason);
void Open(MQHCONN Hconn, MQOD* od, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
          PMQLONG pReason);
void Put(MQHCONN Hconn, MQHOBJ Hobj, MQMD* md, MQPMO* pmo, MQLONG BufferLength,
         const MQVOID* pBuffer, PMQLONG pCompCode, PMQLONG pReason);
void Get(MQHCONN Hconn, MQHOBJ Hobj, MQMD* md, MQGMO* gmo, MQLONG BufferLength,
         PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason);
void Close(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason);
void Disc(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
void Put1(MQHCONN Hconn, MQOD* od, MQMD* md, MQPMO* pmo, MQLONG BufferLength,
          const MQVOID* pBuffer, PMQLONG pCompCode, PMQLONG pReason);
// MQINQ and MQSET (`verb` says which).
void Attributes(testing::Verb verb, MQHCONN Hconn, MQHOBJ Hobj, const AttrArrays& arrays,
                PMQLONG pCompCode, PMQLONG pReason);
// MQCMIT and MQBACK (`verb` says which).
void EndUnitOfWork(testing::Verb verb, MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);

}  // namespace layer
}  // namespace zotmq

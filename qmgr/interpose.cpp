/*
 * Wraps the MQI verbs so that tests can record calls and put faults in their place. A handle-based
 * call builds a Call, which takes the arguments into a record; Forward consults the rules and runs
 * the verb or fails in its stead, Finish settles and writes the codes, and Commit stores the
 * record. Inputs must be copied before Forward, outputs after it, and Commit comes last because it
 * moves the record away. Connect goes through the same steps by hand, having no connection handle
 * to look up or break. Rules and records are shared by all threads under one mutex, which this
 * layer does not hold while a verb runs.
 */
#include "qmgr/interpose.h"

#include <algorithm>
#include <thread>

#include "qmgr/descriptors.h"
#include "qmgr/names.h"
#include "qmgr/registry.h"
#include "qmgr/verbs.h"

namespace zotmq {

using testing::CallRecord;
using testing::Verb;

Interposer& Interposer::Get() {
    static Interposer* layer = new Interposer;
    return *layer;
}

// Tries the rules in order, and the first that fires ends the search: later rules do not count
// this call, while earlier ones that fitted but were not due have counted it. A filter that is not
// set fits everything. With nth 3 and times 2, the third and fourth fitting calls fire, and the
// fifth goes on to the next rule.
std::optional<testing::Fault> Interposer::CheckFault(Verb verb, MQHCONN hconn, MQHOBJ hobj,
                                                     const std::string& queue) {
    if (fault_count.load() == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu);
    for (FaultRule& rule : faults) {
        const testing::Fault& f = rule.fault;
        const bool connect = verb == Verb::Conn || verb == Verb::ConnX;
        if (!(f.verb == verb || (f.verb == Verb::AnyConn && connect))) continue;
        // A connect has no handle yet, so a rule that names a connection handle never fits one.
        if (f.hconn && (connect || *f.hconn != hconn)) continue;
        if (f.hobj && *f.hobj != hobj) continue;
        if (f.queue && *f.queue != queue) continue;
        ++rule.seen;
        if (rule.seen < f.nth) continue;
        // A `times` of 0 sets no limit.
        if (f.times != 0 && rule.hits >= f.times) continue;
        ++rule.hits;
        // Returned as a copy, so that the caller can use it after the lock is released.
        return f;
    }
    return std::nullopt;
}

// Looks at `recording` again under the lock, since it may have been switched off while the verb
// ran; such a call is dropped and uses up no number. Sequence numbers follow the order in which
// calls are stored at their end, not the order in which they began.
void Interposer::Record(CallRecord&& rec) {
    std::lock_guard<std::mutex> lock(mu);
    if (!recording.load()) return;
    rec.seq = next_seq++;
    records.push_back(std::move(rec));
}

namespace {

// The callback that Get hands to verbs::Get, for a rule that breaks the connection in the middle
// of the call.
void BreakConnectionOf(Connection& conn) { HandleRegistry::Break(conn); }

// One handle-based call passing through the layer: its record and the fault rule it met.
struct Call {
    Verb verb;
    // Read once per call, so that a record's inputs and outputs are either both taken or both left
    // out, even when recording is switched meanwhile.
    bool rec_on;
    CallRecord rec;
    std::optional<testing::Fault> fault;

    Call(Verb v, MQHCONN hconn, MQHOBJ hobj, bool with_queue)
        : verb(v), rec_on(Interposer::Get().recording.load()), with_queue_(with_queue) {
        rec.verb = v;
        rec.thread = std::this_thread::get_id();
        rec.hconn = hconn;
        rec.hobj = hobj;
        // The names go into the record now, while the handles still exist (a close or a
        // disconnect ends them); without a record they are wanted only by the fault rules.
        if (rec_on) Describe();
    }

    // Consults the fault rules; true when the rule stands in for the verb (not called then).
    bool StandsIn(MQHCONN hconn, MQHOBJ hobj) {
        // A rule may filter on the queue: its name is looked up once there are rules at all.
        if (Interposer::Get().fault_count.load() != 0) Describe();
        fault = Interposer::Get().CheckFault(verb, hconn, hobj, rec.queue_name);
        // Such a rule lets the verb run; Get passes it the callback, and Finish does the rest.
        if (fault && fault->break_during_work) return false;
        if (fault && fault->break_connection && !fault->after_work) {
            HandleRegistry::Get().BreakIfConnected(hconn);
        }
        return fault && !fault->after_work;
    }

    // An MQGET breaks the connection itself, between the store's work and its own report.
    bool BreakDuringWork() const { return fault && fault->break_during_work; }

    // The verb's result, or the fault rule's in its place.
    template <typename Verb>
    Result Forward(MQHCONN hconn, MQHOBJ hobj, Verb call_verb) {
        // Inside this template `Verb` is the type of the callable, not the enum. The failure made
        // here is provisional: Finish replaces both codes with the rule's, so a rule may also
        // report a warning.
        if (StandsIn(hconn, hobj)) {
            Result r;
            r.Fail(fault->reason);
            return r;
        }
        return call_verb();
    }

    // Applies an after-work fault, then writes CompCode and Reason.
    void Finish(Result r, PMQLONG pCompCode, PMQLONG pReason, MQHCONN hconn) {
        // The verb's own codes stand here. Verbs other than MQGET take no callback, so this is
        // where their connection breaks.
        if (BreakDuringWork()) {
            HandleRegistry::Get().BreakIfConnected(hconn);
        } else if (fault) {
            // A rule without after_work has already broken the connection in StandsIn.
            if (fault->after_work && fault->break_connection) {
                HandleRegistry::Get().BreakIfConnected(hconn);
            }
            r.cc = fault->comp_code;
            r.reason = fault->reason;
        }
        *pCompCode = r.cc;
        *pReason = r.reason;
        // The record gets the codes as the caller sees them, after the rule was applied.
        rec.comp_code = r.cc;
        rec.reason = r.reason;
        // A break during the work does not count as faulted, because the result reported is the
        // verb's.
        rec.faulted = fault.has_value() && !BreakDuringWork();
        // Judged by the reason alone, so it is also set when a rule merely reports that reason.
        rec.broken = r.reason == MQRC_CONNECTION_BROKEN;
    }

    void Commit() {
        if (rec_on) Interposer::Get().Record(std::move(rec));
    }

private:
    // Runs once at most: with recording on and rules present, both the constructor and StandsIn
    // ask for it.
    void Describe() {
        if (described_) return;
        described_ = true;
        HandleRegistry::Get().Describe(rec.hconn, rec.hobj, &rec.qmgr_name,
                                       with_queue_ ? &rec.queue_name : nullptr);
    }

    // False where the queue name comes from the MQOD or there is none; Describe then leaves
    // rec.queue_name alone.
    bool with_queue_;
    bool described_ = false;
};

// What an MQPUT or MQPUT1 record holds of the descriptor, the options and the data.
class PutRecord {
public:
    PutRecord(Call& call, MQMD* md, MQPMO* pmo, MQLONG length, const MQVOID* buffer)
        : call_(call), md_(md), pmo_(pmo) {
        md_ok_ = md != nullptr && IdIs(md->StrucId, MQMD_STRUC_ID);
        pmo_ok_ = pmo != nullptr && IdIs(pmo->StrucId, MQPMO_STRUC_ID);
        if (!call.rec_on) return;
        // Version sets how much is copied, as a program may pass an older, shorter structure.
        if (md_ok_) call.rec.md = CopyPart<MQMD>(md, MdLength(md->Version));
        if (pmo_ok_) call.rec.pmo = CopyPart<MQPMO>(pmo, PmoLength(pmo->Version));
        call.rec.buffer_length = length;
        // With a zero or negative length the data stays empty, while buffer_length still shows
        // what was passed.
        if (buffer != nullptr && length > 0) {
            call.rec.data.assign(static_cast<const char*>(buffer), static_cast<size_t>(length));
        }
    }
    // The descriptor and options as the call left them.
    void Outputs() {
        if (!call_.rec_on) return;
        if (md_ok_) call_.rec.md_out = CopyPart<MQMD>(md_, MdLength(md_->Version));
        if (pmo_ok_) call_.rec.pmo_out = CopyPart<MQPMO>(pmo_, PmoLength(pmo_->Version));
    }

private:
    Call& call_;
    MQMD* md_;
    MQPMO* pmo_;
    bool md_ok_ = false;
    bool pmo_ok_ = false;
};

}  // namespace

namespace layer {

void Connect(Verb verb, const MQCHAR* pQMgrName, MQCNO* pCno, PMQHCONN pHconn,
             PMQLONG pCompCode, PMQLONG pReason) {
    Interposer& layer = Interposer::Get();
    const bool rec_on = layer.recording.load();
    CallRecord rec;
    rec.verb = verb;
    rec.thread = std::this_thread::get_id();
    if (pHconn != nullptr) rec.hconn = *pHconn;
    if (pQMgrName != nullptr) rec.qmgr_name = FieldText(pQMgrName, MQ_Q_MGR_NAME_LENGTH);
    // Read once, so that the record and the verb work from the same request.
    const ConnectRequest request = ReadConnectRequest(pQMgrName, pCno);
    rec.mqserver = request.mqserver;
    if (rec_on && pCno != nullptr) {
        rec.cno = CopyPart<MQCNO>(pCno, CnoLength(pCno->Version));
        if (request.cd != nullptr) {
            rec.cd = CopyPart<MQCD>(request.cd, CdLength(request.cd->Version));
        }
    }

    // A connect has no connection to break: break_connection does nothing here.
    const std::optional<testing::Fault> fault = layer.CheckFault(verb, 0, 0, "");
    // A break_during_work rule leaves a connect as it is, and no rule is applied without a pHconn.
    const bool applies = fault && !fault->break_during_work && pHconn != nullptr;
    Result r;
    // Before the work, the rule skips the verb and hands back an unusable handle. With after_work
    // the connect is really made, and only its codes are replaced below.
    if (applies && !fault->after_work) {
        *pHconn = MQHC_UNUSABLE_HCONN;
    } else {
        r = verbs::Connect(request, pHconn);
    }
    if (applies) {
        r.cc = fault->comp_code;
        r.reason = fault->reason;
    }
    *pCompCode = r.cc;
    *pReason = r.reason;

    if (rec_on) {
        rec.comp_code = r.cc;
        rec.reason = r.reason;
        rec.out_hconn = pHconn != nullptr ? *pHconn : 0;
        rec.faulted = fault.has_value() && !fault->break_during_work;
        layer.Record(std::move(rec));
    }
}

void Open(MQHCONN Hconn, MQOD* od, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
          PMQLONG pReason) {
    Call call(Verb::Open, Hconn, 0, false);
    call.rec.options = Options;
    const bool od_ok = od != nullptr && IdIs(od->StrucId, MQOD_STRUC_ID);
    // Filled in even with recording off, because CheckFault compares it with a rule's queue.
    if (od != nullptr) call.rec.queue_name = FieldText(od->ObjectName, MQ_Q_NAME_LENGTH);
    if (call.rec_on && od_ok) call.rec.od = CopyPart<MQOD>(od, OdLength(od->Version));
    // For the record only: the rules are given object handle 0, since the open has not made a
    // handle yet.
    if (pHobj != nullptr) call.rec.hobj = *pHobj;

    // Forward's result does not tell whether the verb ran or a rule failed the call, so the lambda
    // notes it.
    bool called = false;
    const Result r = call.Forward(Hconn, 0, [&] {
        called = true;
        return verbs::Open(Hconn, od, Options, pHobj);
    });
    // A rule standing in for the open leaves no handle; one reported after the work leaves the
    // handle made (the caller is just not told).
    if (!called && pHobj != nullptr) *pHobj = MQHO_UNUSABLE_HOBJ;
    call.Finish(r, pCompCode, pReason, Hconn);
    if (pHobj != nullptr) call.rec.out_hobj = *pHobj;
    if (call.rec_on && od_ok) call.rec.od_out = CopyPart<MQOD>(od, OdLength(od->Version));
    call.Commit();
}

void Put(MQHCONN Hconn, MQHOBJ Hobj, MQMD* md, MQPMO* pmo, MQLONG BufferLength,
         const MQVOID* pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
    Call call(Verb::Put, Hconn, Hobj, true);
    // Must be built before Forward, because the verb may write to the MQMD and MQPMO.
    PutRecord put(call, md, pmo, BufferLength, pBuffer);
    const Result r = call.Forward(
        Hconn, Hobj, [&] { return verbs::Put(Hconn, Hobj, md, pmo, BufferLength, pBuffer); });
    call.Finish(r, pCompCode, pReason, Hconn);
    put.Outputs();
    call.Commit();
}

// Recorded as one call with the queue named in the MQOD (no handle is ever seen).
void Put1(MQHCONN Hconn, MQOD* od, MQMD* md, MQPMO* pmo, MQLONG BufferLength,
          const MQVOID* pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
    Call call(Verb::Put1, Hconn, 0, false);
    if (od != nullptr) call.rec.queue_name = FieldText(od->ObjectName, MQ_Q_NAME_LENGTH);
    if (call.rec_on && od != nullptr && IdIs(od->StrucId, MQOD_STRUC_ID)) {
        call.rec.od = CopyPart<MQOD>(od, OdLength(od->Version));
    }
    // Takes descriptor and options as passed; Outputs reads the same structures again once the
    // verb is through.
    PutRecord put(call, md, pmo, BufferLength, pBuffer);
    const Result r = call.Forward(
        Hconn, 0, [&] { return verbs::Put1(Hconn, od, md, pmo, BufferLength, pBuffer); });
    call.Finish(r, pCompCode, pReason, Hconn);
    put.Outputs();
    call.Commit();
}

void Attributes(Verb verb, MQHCONN Hconn, MQHOBJ Hobj, const AttrArrays& arrays,
                PMQLONG pCompCode, PMQLONG pReason) {
    Call call(verb, Hconn, Hobj, true);
    const Result r = call.Forward(Hconn, Hobj, [&] {
        return verb == Verb::Inq ? verbs::Inq(Hconn, Hobj, arrays)
                                 : verbs::Set(Hconn, Hobj, arrays);
    });
    call.Finish(r, pCompCode, pReason, Hconn);
    call.Commit();
}

void Get(MQHCONN Hconn, MQHOBJ Hobj, MQMD* md, MQGMO* gmo, MQLONG BufferLength,
         PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason) {
    Call call(Verb::Get, Hconn, Hobj, true);
    const bool md_ok = md != nullptr && IdIs(md->StrucId, MQMD_STRUC_ID);
    const bool gmo_ok = gmo != nullptr && IdIs(gmo->StrucId, MQGMO_STRUC_ID);
    if (call.rec_on) {
        if (md_ok) call.rec.md = CopyPart<MQMD>(md, MdLength(md->Version));
        if (gmo_ok) call.rec.gmo = CopyPart<MQGMO>(gmo, GmoLength(gmo->Version));
        call.rec.buffer_length = BufferLength;
    }
    // Kept to tell later whether a failed get wrote a length at all.
    const MQLONG length_before = pDataLength != nullptr ? *pDataLength : 0;
    const Result r = call.Forward(Hconn, Hobj, [&] {
        return verbs::Get(Hconn, Hobj, md, gmo, BufferLength, pBuffer, pDataLength,
                          call.BreakDuringWork() ? BreakConnectionOf : nullptr);
    });
    call.Finish(r, pCompCode, pReason, Hconn);
    if (call.rec_on) {
        if (pDataLength != nullptr) {
            call.rec.data_length = *pDataLength;
            // A failed get that left the length as it was is taken to have placed nothing.
            // Otherwise the length may exceed the buffer: a 500-byte message and a BufferLength of
            // 100 record 100 bytes, while data_length keeps 500.
            if (*pDataLength != length_before || r.cc != MQCC_FAILED) {
                const MQLONG placed = std::min(*pDataLength, BufferLength);
                if (pBuffer != nullptr && placed > 0) {
                    call.rec.data_out.assign(static_cast<const char*>(pBuffer),
                                             static_cast<size_t>(placed));
                }
            }
        }
        if (md_ok) call.rec.md_out = CopyPart<MQMD>(md, MdLength(md->Version));
        if (gmo_ok) call.rec.gmo_out = CopyPart<MQGMO>(gmo, GmoLength(gmo->Version));
    }
    call.Commit();
}

void Close(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason) {
    // Taken before the verb, which gets the pointer and may change the handle; rules and record
    // need the value the caller passed.
    const MQHOBJ hobj = pHobj != nullptr ? *pHobj : MQHO_UNUSABLE_HOBJ;
    Call call(Verb::Close, Hconn, hobj, true);
    call.rec.options = Options;
    const Result r =
        call.Forward(Hconn, hobj, [&] { return verbs::Close(Hconn, pHobj, Options); });
    call.Finish(r, pCompCode, pReason, Hconn);
    call.rec.out_hobj = pHobj != nullptr ? *pHobj : 0;
    call.Commit();
}

void Disc(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
    // Finish still needs this value after the verb, when *pHconn may have changed.
    const MQHCONN hconn = pHconn != nullptr ? *pHconn : MQHC_UNUSABLE_HCONN;
    Call call(Verb::Disc, hconn, 0, false);
    const Result r = call.Forward(hconn, 0, [&] { return verbs::Disc(pHconn); });
    call.Finish(r, pCompCode, pReason, hconn);
    call.rec.out_hconn = pHconn != nullptr ? *pHconn : 0;
    call.Commit();
}

// Concerns the whole connection, so the object handle is 0 and the queue name empty: a rule for a
// named queue does not fit.
void EndUnitOfWork(Verb verb, MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
    Call call(verb, Hconn, 0, false);
    const Result r = call.Forward(Hconn, 0, [&] {
        return verb == Verb::Cmit ? verbs::Cmit(Hconn) : verbs::Back(Hconn);
    });
    call.Finish(r, pCompCode, pReason, Hconn);
    call.Commit();
}

}  // namespace layer
}  // namespace zotmq

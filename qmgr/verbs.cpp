// The handle-based verbs over the handle registry and the sessions of the stores.
//
// Order of checks on every call (the MQI documents no order; this is the usual observable one):
// handles (2018, then 2009 for a broken connection, then 2019), structure ids and versions,
// options (2046), open mode (2037/2039), lengths (2004/2005/2010), content, queue state, work.
//
// Choices made where MQ's documentation is silent or the stand-in differs on purpose:
// - A handle is usable only on the thread that made it (MQ's default), except a connection made
//   with MQCNO_HANDLE_SHARE_BLOCK / _NO_BLOCK, whose calls are serialised (NO_BLOCK: 2219).
// - One unit of work per connection holds its gets and puts under syncpoint: a get with
//   MQGMO_SYNCPOINT holds its message (no other getter sees it) until MQCMIT removes it or
//   MQBACK, a broken connection, or the end of the process puts it back where it was, its
//   BackoutCount one higher; a put with MQPMO_SYNCPOINT is seen by no get or browse until MQCMIT
//   and is gone at a backout. MQDISC commits. MQGMO_SYNCPOINT_IF_PERSISTENT gets are outside the
//   unit of work. The depth counts as MQ counts it: it falls at a get and rises at its backout,
//   and rises at a put under syncpoint (which MaxQDepth limits) and falls at its backout.
//   Browsing, locking, signals and message reassembly (COMPLETE_MSG) are not
//   offered: those options give 2046. ALL_MSGS_AVAILABLE is accepted and not enforced.
// - Expiry is validated and kept with the message but does not expire it.
// - MQPUT does not rewrite Priority or Persistence "as queue default" in the caller's MQMD; the
//   stored message carries the resolved values (priority 0, not persistent).
// - Options needing a version-2 MQGMO (LOGICAL_ORDER, ALL_SEGMENTS_AVAILABLE, ALL_MSGS_AVAILABLE,
//   COMPLETE_MSG) with a version-1 one give 2256; match options on GroupId, MsgSeqNumber or
//   Offset with a version-1 MQMD give 2257.
// - Every queue is predefined (there are no model queues): MQCLOSE's delete options give 2045.
// - A failed connect writes MQHC_UNUSABLE_HCONN into Hconn, a failed open MQHO_UNUSABLE_HOBJ.
#include "qmgr/verbs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "qmgr/descriptors.h"
#include "qmgr/diagnostics.h"
#include "qmgr/names.h"
#include "qmgr/registry.h"
#include "qmgr/rules.h"
#include "qmgr/settings.h"
#include "qmgr/verb_checks.h"

namespace zotmq {

namespace {

// Read at each open, as an administrator may turn it on in a running process. A connect
// refuses a value that cannot be read; one set unreadable since then defines nothing (the safe
// side: an open of an undefined queue answers 2085) and is said once.
bool Strict() {
    const settings::Read<bool> strict = settings::Strict();
    if (!strict.ok()) {
        DiagnoseOnce(strict.refused);
        return true;
    }
    return strict.value;
}

// Maps a store failure to MQ; a lost store breaks the connection.
MQLONG StoreReason(Status s, Connection& conn) {
    switch (s) {
        case Status::Ok: return MQRC_NONE;
        case Status::NoMessage: return MQRC_NO_MSG_AVAILABLE;
        case Status::Cancelled: return MQRC_CONNECTION_BROKEN;
        case Status::QueueFull: return MQRC_Q_FULL;
        case Status::TooLong: return MQRC_MSG_TOO_BIG_FOR_Q;
        case Status::UnknownQueue: return MQRC_Q_DELETED;
        case Status::Exists: return MQRC_NONE;
        case Status::NotEmpty: return MQRC_RESOURCE_PROBLEM;
        case Status::Broken:
        case Status::Unreachable:
            HandleRegistry::Break(conn);
            return MQRC_CONNECTION_BROKEN;
        case Status::NotAuthorized: return MQRC_NOT_AUTHORIZED;
        case Status::StorageFull: return MQRC_STORAGE_MEDIUM_FULL;
        // Reconnecting cannot mend a damaged store (the store has said which file on the diagnostics sink),
        // so the connection is not broken: MQ's answer for a queue manager that cannot go on.
        case Status::Damaged: return MQRC_UNEXPECTED_ERROR;
        case Status::UnknownQMgr: return MQRC_Q_MGR_NAME_ERROR;
        case Status::Error: return MQRC_RESOURCE_PROBLEM;
    }
    return MQRC_UNEXPECTED_ERROR;
}

// Looks the handles up, serialises a shared connection's call and does the work; the call lock
// is released on return.
// A call that finds its connection broken on its way out backs the unit of work out itself (a
// break from another thread waits for it to end and finds nothing left to do).
template <typename Work>
Result WithHandles(Lookup h, Work work) {
    Result r;
    CallLock call(h.conn.get());
    if (h.reason != MQRC_NONE) {
        r.Fail(h.reason);
    } else if (call.busy()) {
        r.Fail(MQRC_CALL_IN_PROGRESS);
    } else {
        std::lock_guard<std::mutex> working(h.conn->work_mu);
        r = work(h);
        if (h.conn->broken.load()) HandleRegistry::BackOutLocked(*h.conn);
    }
    return r;
}

Result OpenOn(Connection& conn, MQOD* od, MQLONG options, MQHOBJ* out) {
    Result r;
    if (MQLONG reason = CheckOpen(od, options, conn.qmgr); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    const std::string name = FieldText(od->ObjectName, MQ_Q_NAME_LENGTH);
    QueueAttrs attrs;
    Status s = conn.session->Lookup(name, &attrs);
    if (s == Status::UnknownQueue) {
        if (Strict()) {
            r.Fail(MQRC_UNKNOWN_OBJECT_NAME);
            return r;
        }
        s = conn.session->Define(name, QueueAttrs{});
        if (s == Status::Exists) s = conn.session->Lookup(name, &attrs);
    }
    if (s != Status::Ok) {
        r.Fail(StoreReason(s, conn));
        return r;
    }

    auto obj = std::make_shared<Object>();
    obj->hconn = conn.hconn;
    obj->queue = name;
    obj->options = options;
    obj->input = (options & kOpenInput) != 0;
    obj->exclusive = (options & MQOO_INPUT_EXCLUSIVE) != 0;
    obj->def_persistence = attrs.def_persistence == 1 ? 1 : 0;
    if (MQLONG reason = HandleRegistry::Get().AddObject(conn, obj); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    if (od->Version >= MQOD_VERSION_3) {
        SetFieldBlank(od->ResolvedQName, MQ_Q_NAME_LENGTH, name);
        SetFieldBlank(od->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, conn.qmgr);
    }
    if (od->Version >= MQOD_VERSION_4) od->ResolvedType = MQOT_Q;
    *out = obj->hobj;
    return r;
}

Result PutOn(Connection& conn, Object& obj, MQMD* md, MQPMO* pmo, MQLONG length,
             const void* buffer) {
    Result r;
    if (MQLONG reason = CheckPut(md, pmo, obj.options, length, buffer); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    const MQLONG o = pmo->Options;
    const bool v2 = md->Version >= MQMD_VERSION_2;
    int32_t priority = md->Priority == MQPRI_PRIORITY_AS_Q_DEF ? 0 : md->Priority;
    bool priority_capped = false;
    if (priority > 9) {
        priority = 9;
        priority_capped = true;
    }
    // MQPER_PERSISTENCE_AS_Q_DEF takes the queue's DefPersistence as it was when the handle was
    // opened, as MQ does.
    const int32_t persistence = md->Persistence == MQPER_PERSISTENCE_AS_Q_DEF ? obj.def_persistence
                                : md->Persistence == MQPER_PERSISTENT      ? 1
                                                                          : 0;

    PutRequest rq;
    rq.logical_order = (o & MQPMO_LOGICAL_ORDER) != 0;
    rq.length = length;
    rq.persistence = persistence;
    if (v2) {
        rq.flags = md->MsgFlags;
        rq.group_id = ToId(md->GroupId);
        rq.seq = md->MsgSeqNumber;
        rq.offset = md->Offset;
    }
    const PutPlan plan = PlanPut(obj.put, rq);
    if (plan.comp_code == MQCC_FAILED) {
        r.Fail(plan.reason);
        return r;
    }

    StoredMessage msg;
    msg.msg_id = ToId(md->MsgId);
    if ((o & MQPMO_NEW_MSG_ID) || IsNone(msg.msg_id)) msg.msg_id = NewId(conn.qmgr);
    msg.correl_id = (o & MQPMO_NEW_CORREL_ID) ? NewId(conn.qmgr) : ToId(md->CorrelId);
    switch (plan.group) {
        case PutPlan::Group::None: msg.group_id = Id24{}; break;
        case PutPlan::Group::New: msg.group_id = NewId(conn.qmgr); break;
        case PutPlan::Group::Field: msg.group_id = rq.group_id; break;
        case PutPlan::Group::Current: msg.group_id = obj.put.group_id; break;
    }
    msg.msg_seq_number = plan.seq;
    msg.offset = plan.offset;
    msg.msg_flags = plan.flags;
    msg.priority = priority;
    msg.persistence = persistence;
    if (length > 0) msg.data.assign(static_cast<const char*>(buffer), static_cast<size_t>(length));

    // The descriptor as stored: the caller's, with what the queue manager supplies.
    const MQMD stored = StoredDescriptor(*md, msg, o, length);
    msg.descriptor.assign(reinterpret_cast<const char*>(&stored), sizeof stored);

    // MQ's default on this platform is outside syncpoint.
    const bool syncpoint = (o & MQPMO_SYNCPOINT) != 0;
    const Status s = conn.session->Put(obj.queue, msg, syncpoint);
    if (s != Status::Ok) {
        r.Fail(StoreReason(s, conn));
        return r;
    }
    if (syncpoint) conn.uow = true;
    if (rq.logical_order) AdvancePut(obj.put, rq, plan, msg.group_id);

    // What MQ writes back: identifiers, context, and the group fields of a version-2 MQMD.
    std::memcpy(md->MsgId, msg.msg_id.data(), 24);
    std::memcpy(md->CorrelId, msg.correl_id.data(), 24);
    std::memcpy(md->PutDate, stored.PutDate, 8);
    std::memcpy(md->PutTime, stored.PutTime, 8);
    std::memcpy(md->UserIdentifier, stored.UserIdentifier, 12);
    std::memcpy(md->AccountingToken, stored.AccountingToken, 32);
    std::memcpy(md->ApplIdentityData, stored.ApplIdentityData, 32);
    md->PutApplType = stored.PutApplType;
    std::memcpy(md->PutApplName, stored.PutApplName, 28);
    std::memcpy(md->ApplOriginData, stored.ApplOriginData, 4);
    if (v2) {
        std::memcpy(md->GroupId, msg.group_id.data(), 24);
        md->MsgSeqNumber = msg.msg_seq_number;
        md->Offset = msg.offset;
    }
    SetFieldBlank(pmo->ResolvedQName, MQ_Q_NAME_LENGTH, obj.queue);
    SetFieldBlank(pmo->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, conn.qmgr);
    pmo->KnownDestCount = 1;
    pmo->UnknownDestCount = 0;
    pmo->InvalidDestCount = 0;

    if (plan.comp_code == MQCC_WARNING) r.Warn(plan.reason);
    if (priority_capped) r.Warn(MQRC_PRIORITY_EXCEEDS_MAXIMUM);
    return r;
}

// MQGMO_BROWSE_FIRST / _NEXT: the first message matching after the handle's cursor (from the
// head of the queue for BROWSE_FIRST), left on the queue. A wait for the head of the queue is
// the store's own wait, with the message kept; a wait past the cursor looks again every
// kBrowsePoll until a message comes, the deadline passes or the connection is cancelled.
constexpr auto kBrowsePoll = std::chrono::milliseconds(50);

Status Browse(Connection& conn, Object& obj, const Match& match, bool first,
              Clock::time_point deadline, const Decide& decide, StoredMessage* msg) {
    const Session::BrowseCursor* after = first || !obj.browse ? nullptr : &*obj.browse;
    if (after == nullptr) {
        // Only asks `decide` (for the buffer's size) and always keeps the message.
        const Decide keep = [&](const StoredMessage& m) {
            decide(m);
            return Disposition::Keep;
        };
        return conn.session->Get(obj.queue, match, deadline, keep, msg, &conn.cancel);
    }
    for (;;) {
        Status s = conn.session->BrowseNext(obj.queue, match, after, msg);
        if (s == Status::Ok) decide(*msg);
        if (s != Status::NoMessage) return s;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return s;
        if (conn.cancel.load()) return Status::Cancelled;
        std::this_thread::sleep_for(std::min<Clock::duration>(kBrowsePoll, deadline - now));
    }
}

Result GetOn(Connection& conn, Object& obj, MQMD* md, MQGMO* gmo, MQLONG buffer_length,
             void* buffer, MQLONG* data_length, AfterStore after_store) {
    Result r;
    if (MQLONG reason = CheckGet(md, gmo, obj.options, buffer_length, buffer, data_length);
        reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    const MQLONG o = gmo->Options;
    const bool wait = (o & MQGMO_WAIT) != 0;
    const bool md_v2 = md->Version >= MQMD_VERSION_2;
    const bool syncpoint = (o & MQGMO_SYNCPOINT) != 0;

    GetRequest rq;
    rq.logical_order = (o & MQGMO_LOGICAL_ORDER) != 0;
    rq.all_segments_available = (o & MQGMO_ALL_SEGMENTS_AVAILABLE) != 0;
    rq.match_options = MatchOptionsOf(*gmo);
    rq.md_v2 = md_v2;
    rq.msg_id = ToId(md->MsgId);
    rq.correl_id = ToId(md->CorrelId);
    if (md_v2) {
        rq.group_id = ToId(md->GroupId);
        rq.seq = md->MsgSeqNumber;
        rq.offset = md->Offset;
    }
    const bool browse = (o & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT)) != 0;
    const GetPlan plan = PlanGet(obj.get, rq);
    if (plan.reason != MQRC_NONE) {
        r.Fail(plan.reason);
        return r;
    }

    Clock::time_point deadline = Clock::now();
    if (wait) {
        deadline = gmo->WaitInterval == MQWI_UNLIMITED
                       ? Clock::time_point::max()
                       : deadline + std::chrono::milliseconds(gmo->WaitInterval);
    }
    const bool accept_truncated = (o & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
    bool mismatch = false;
    bool truncated = false;
    Decide decide = [&](const StoredMessage& m) {
        if (!Verify(plan, m)) {
            mismatch = true;
            return Disposition::Keep;
        }
        size_t full = m.data.size();
        if (!md_v2 && NeedsExtension(Descriptor(m))) full += MQMDE_LENGTH_2;
        truncated = full > static_cast<size_t>(buffer_length);
        return (truncated && !accept_truncated) ? Disposition::Keep : Disposition::Remove;
    };

    HandleRegistry& m = HandleRegistry::Get();
    const bool counts_as_waiting = wait && gmo->WaitInterval != 0;
    if (counts_as_waiting) m.WaitBegins(obj.queue);
    Match match = plan.match;
    match.syncpoint = syncpoint;
    // The handle's get state as the unit of work found it, for MQBACK.
    const GetLogicalState state_before = obj.get;
    StoredMessage msg;
    const Status s = browse ? Browse(conn, obj, match, (o & MQGMO_BROWSE_FIRST) != 0, deadline,
                                     decide, &msg)
                            : conn.session->Get(obj.queue, match, deadline, decide, &msg,
                                                &conn.cancel);
    if (counts_as_waiting) m.WaitEnds(obj.queue);
    const bool taken = s == Status::Ok && !mismatch && (!truncated || accept_truncated);
    if (taken && syncpoint) {
        const bool first_on_handle =
            std::none_of(conn.uow_get_states.begin(), conn.uow_get_states.end(),
                         [&](const auto& e) { return e.first == obj.hobj; });
        if (first_on_handle) conn.uow_get_states.emplace_back(obj.hobj, state_before);
        conn.uow = true;
    }
    if (after_store != nullptr) after_store(conn);
    // A message the store has removed is delivered even when the connection broke meanwhile
    // (the next call sees the break): reporting 2009 now would lose it. 2009 from the flag when
    // nothing was taken, or when what was taken is held: the break puts it back.
    if ((!taken || syncpoint) && conn.broken.load()) {
        r.Fail(MQRC_CONNECTION_BROKEN);
        return r;
    }
    if (s != Status::Ok) {
        r.Fail(StoreReason(s, conn));
        return r;
    }
    if (mismatch) {
        r.Fail(MQRC_MATCH_OPTIONS_ERROR);
        return r;
    }

    MQMD stored = Descriptor(msg);
    std::string prefix;
    MQMD out_md = stored;
    if (!md_v2 && NeedsExtension(stored)) {
        const MQMDE ext = Extension(stored);
        prefix.assign(reinterpret_cast<const char*>(&ext), sizeof ext);
        std::memcpy(out_md.Format, MQFMT_MD_EXTENSION, 8);
    }
    out_md.Version = md->Version;
    std::memcpy(md, &out_md, MdLength(md->Version));

    const size_t full = prefix.size() + msg.data.size();
    const size_t n = std::min(full, static_cast<size_t>(buffer_length));
    auto* out = static_cast<char*>(buffer);
    const size_t from_prefix = std::min(n, prefix.size());
    if (from_prefix > 0) std::memcpy(out, prefix.data(), from_prefix);
    if (n > from_prefix) std::memcpy(out + from_prefix, msg.data.data(), n - from_prefix);
    *data_length = static_cast<MQLONG>(full);

    SetFieldBlank(gmo->ResolvedQName, MQ_Q_NAME_LENGTH, obj.queue);
    if (gmo->Version >= MQGMO_VERSION_2) {
        gmo->GroupStatus = GroupStatusOf(msg.msg_flags);
        gmo->SegmentStatus = SegmentStatusOf(msg.msg_flags);
        gmo->Segmentation = SegmentationOf(msg.msg_flags);
    }
    if (gmo->Version >= MQGMO_VERSION_3) {
        gmo->ReturnedLength = static_cast<MQLONG>(n);
        std::memset(gmo->MsgToken, 0, sizeof gmo->MsgToken);
        for (int i = 0; i < 8; ++i) {
            gmo->MsgToken[8 + i] = static_cast<MQBYTE>(msg.arrival >> (56 - 8 * i));
        }
    }

    const bool removed = !truncated || accept_truncated;
    // A browse that could not deliver leaves the cursor where it was, so that a larger buffer
    // gets the same message next time.
    if (browse && removed) obj.browse = Session::BrowseCursor{msg.priority, msg.arrival};
    if (removed && !browse && rq.logical_order) {
        AdvanceGet(obj.get, msg, static_cast<int32_t>(msg.data.size()));
    }
    if (truncated) {
        r.Warn(accept_truncated ? MQRC_TRUNCATED_MSG_ACCEPTED : MQRC_TRUNCATED_MSG_FAILED);
    } else if (plan.warning != MQRC_NONE) {
        r.Warn(plan.warning);
    }
    return r;
}

}  // namespace

namespace verbs {

Result Open(MQHCONN hconn, MQOD* od, MQLONG options, PMQHOBJ pHobj) {
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    const Result r = WithHandles(HandleRegistry::Get().FindConn(hconn), [&](Lookup& h) {
        Result failed;
        if (pHobj == nullptr) {
            failed.Fail(MQRC_HOBJ_ERROR);
            return failed;
        }
        return OpenOn(*h.conn, od, options, &hobj);
    });
    if (pHobj != nullptr) *pHobj = r.failed() ? MQHO_UNUSABLE_HOBJ : hobj;
    return r;
}

Result Put(MQHCONN hconn, MQHOBJ hobj, MQMD* md, MQPMO* pmo, MQLONG length, const void* buffer) {
    return WithHandles(HandleRegistry::Get().FindObj(hconn, hobj), [&](Lookup& h) {
        return PutOn(*h.conn, *h.obj, md, pmo, length, buffer);
    });
}

Result Get(MQHCONN hconn, MQHOBJ hobj, MQMD* md, MQGMO* gmo, MQLONG buffer_length, void* buffer,
           PMQLONG pDataLength, AfterStore after_store) {
    return WithHandles(HandleRegistry::Get().FindObj(hconn, hobj), [&](Lookup& h) {
        return GetOn(*h.conn, *h.obj, md, gmo, buffer_length, buffer, pDataLength, after_store);
    });
}

Result Close(MQHCONN hconn, PMQHOBJ pHobj, MQLONG options) {
    HandleRegistry& m = HandleRegistry::Get();
    const MQHOBJ hobj = pHobj != nullptr ? *pHobj : MQHO_UNUSABLE_HOBJ;
    return WithHandles(pHobj != nullptr ? m.FindObj(hconn, hobj) : m.FindConn(hconn),
                       [&](Lookup& h) {
        Result done;
        if (pHobj == nullptr) {
            done.Fail(MQRC_HOBJ_ERROR);
        } else if (MQLONG reason = CheckCloseOptions(options); reason != MQRC_NONE) {
            // The handle stays open, the queue and its messages as they were.
            done.Fail(reason);
        } else {
            const MQLONG unfinished =
                std::max(UnfinishedReason(h.obj->put.in_group, h.obj->put.in_msg),
                         UnfinishedReason(h.obj->get.in_group, h.obj->get.in_msg));
            m.DropObject(*h.conn, *h.obj);
            *pHobj = MQHO_UNUSABLE_HOBJ;
            if (unfinished != MQRC_NONE) done.Warn(unfinished);
        }
        return done;
    });
}

namespace {

// Ends the unit of work of a live connection whose work_mu the caller holds: MQCMIT, or MQDISC
// on its way (which commits, as MQ does on distributed platforms). A commit the store refuses
// is backed out: WARNING 2003.
Result CommitLocked(Connection& conn) {
    Result r;
    if (!conn.uow) return r;
    const Status s = conn.session->Commit();
    if (s == Status::Ok) {
        conn.uow = false;
        conn.uow_get_states.clear();
        return r;
    }
    const MQLONG reason = StoreReason(s, conn);
    if (conn.broken.load()) {
        // Backed out by the break (the caller's way out, or the session's end).
        r.Fail(reason);
        return r;
    }
    const Status back = HandleRegistry::BackOutLocked(conn);
    if (back == Status::Ok) {
        r.Warn(MQRC_BACKED_OUT);
    } else {
        r.Fail(StoreReason(back, conn));
    }
    return r;
}

}  // namespace

Result Cmit(MQHCONN hconn) {
    return WithHandles(HandleRegistry::Get().FindConn(hconn),
                       [&](Lookup& h) { return CommitLocked(*h.conn); });
}

Result Back(MQHCONN hconn) {
    return WithHandles(HandleRegistry::Get().FindConn(hconn), [&](Lookup& h) {
        Result r;
        const Status s = HandleRegistry::BackOutLocked(*h.conn);
        if (s != Status::Ok) r.Fail(StoreReason(s, *h.conn));
        return r;
    });
}

Result Disc(PMQHCONN pHconn) {
    HandleRegistry& m = HandleRegistry::Get();
    const MQHCONN hconn = pHconn != nullptr ? *pHconn : MQHC_UNUSABLE_HCONN;
    Result r;
    const Lookup h = pHconn != nullptr ? m.FindConn(hconn) : Lookup{MQRC_HCONN_ERROR, {}, {}};
    if (h.reason == MQRC_CONNECTION_BROKEN) {
        m.DropBroken(hconn);
        r.Fail(h.reason);
    } else if (h.reason != MQRC_NONE) {
        r.Fail(h.reason);
    } else {
        CallLock call(h.conn.get());
        if (call.busy()) {
            r.Fail(MQRC_CALL_IN_PROGRESS);
        } else {
            {
                std::lock_guard<std::mutex> working(h.conn->work_mu);
                r = CommitLocked(*h.conn);
                if (h.conn->broken.load()) HandleRegistry::BackOutLocked(*h.conn);
            }
            if (h.conn->broken.load()) {
                m.DropBroken(hconn);
                r = Result{};
                r.Fail(MQRC_CONNECTION_BROKEN);
                return r;
            }
            // A unit of work the store could neither commit nor put back goes back as the
            // session ends, here.
            if (r.failed()) {
                r = Result{};
                r.Warn(MQRC_BACKED_OUT);
            }
            m.DropConnection(*h.conn);
            *pHconn = MQHC_UNUSABLE_HCONN;
        }
    }
    return r;
}

}  // namespace verbs
}  // namespace zotmq

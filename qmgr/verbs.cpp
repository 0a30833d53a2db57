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
// - Expiry counts from the put: a get or browse that meets an expired message removes it (a get
//   under syncpoint holds it in the unit of work, which its end removes or puts back to be met
//   again) and looks on; a browse past the head of the queue only steps over it. A returned
//   message's Expiry is the time it has left.
// - MQPUT does not rewrite Priority or Persistence "as queue default" in the caller's MQMD; the
//   stored message carries the resolved values (priority 0, not persistent).
// - Options needing a version-2 MQGMO (LOGICAL_ORDER, ALL_SEGMENTS_AVAILABLE, ALL_MSGS_AVAILABLE,
//   COMPLETE_MSG) with a version-1 one give 2256; match options on GroupId, MsgSeqNumber or
//   Offset with a version-1 MQMD give 2257.
// - SYSTEM.DEFAULT.MODEL.QUEUE is the one model queue: opening it makes a temporary dynamic
//   queue (refusing persistent messages: 2048), deleted with its messages when the handle that
//   made it is closed or its connection disconnects. Those of a connection that breaks, or of
//   a process that dies, a shared store deletes (store.h: QueueAttrs::temporary). MQCLOSE's
//   delete options are for that handle; on any other they give 2045. MQPUT1 of a model queue
//   gives 2057, as MQ's does.
// - InhibitGet and InhibitPut are the queue's, kept by its store and set by MQSET or an
//   administrator: a put or MQPUT1 gives 2051 (the store checks it in the put's transaction),
//   a get or browse 2016 (the store answers it at each look, so a get waiting when the queue
//   becomes get-inhibited wakes and answers it too; the cursor of a browse past the head asks
//   at each of its polls). The trigger attributes and DistList stay at MQ's values for a queue
//   manager without triggering: a change gives 2298.
// - A failed connect writes MQHC_UNUSABLE_HCONN into Hconn, a failed open MQHO_UNUSABLE_HOBJ.
#include "qmgr/verbs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "qmgr/attributes.h"
#include "qmgr/descriptors.h"
#include "qmgr/diagnostics.h"
#include "qmgr/dynamic.h"
#include "qmgr/names.h"
#include "qmgr/registry.h"
#include "qmgr/rules.h"
#include "qmgr/settings.h"
#include "qmgr/verb_checks.h"

namespace zotmq {

namespace {

// Whether an open of a queue that was never defined defines it or answers 2085 as MQ does
// (ZOTMQ_STRICT). Unset: only the in-process store, private to the process and leaving nothing
// behind, defines on open; a mistyped name elsewhere would make a queue every later program
// shares. Read at each open, as an administrator may change it in a running process. A connect
// refuses a value that cannot be read; one set unreadable since then defines nothing (the safe
// side) and is said once.
bool DefinesOnOpen(const Connection& conn) {
    const settings::Read<std::optional<bool>> strict = settings::Strict();
    if (!strict.ok()) {
        DiagnoseOnce(strict.refused);
        return false;
    }
    if (strict.value) return !*strict.value;
    return conn.location.kind == Location::Kind::Memory;
}

// Maps a store failure to MQ; a lost store breaks the connection.
MQLONG StoreReason(Status s, Connection& conn) {
    switch (s) {
        case Status::Ok: return MQRC_NONE;
        case Status::NoMessage: return MQRC_NO_MSG_AVAILABLE;
        case Status::Cancelled: return MQRC_CONNECTION_BROKEN;
        case Status::QueueFull: return MQRC_Q_FULL;
        case Status::PutInhibited: return MQRC_PUT_INHIBITED;
        case Status::GetInhibited: return MQRC_GET_INHIBITED;
        case Status::TooLong: return MQRC_MSG_TOO_BIG_FOR_Q;
        case Status::UnknownQueue: return MQRC_Q_DELETED;
        case Status::Exists: return MQRC_NONE;
        case Status::NotEmpty: return MQRC_RESOURCE_PROBLEM;
        case Status::InUse: return MQRC_OBJECT_IN_USE;
        case Status::Uncommitted: return MQRC_Q_NOT_EMPTY;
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

// A temporary dynamic queue from the model: a new queue of the name DynamicQName gives (a trailing
// `*` made unique), with the model's attributes (MQ's defaults).
MQLONG CreateTemporaryQueue(Connection& conn, const MQOD& od, std::string* name) {
    const std::string pattern = FieldText(od.DynamicQName, MQ_Q_NAME_LENGTH);
    // A name made unique clashes only by accident: a few tries are plenty.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const Id24 id = NewId(conn.qmgr);
        std::string unique;
        for (size_t i = 16; i < id.size(); ++i) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            unique += kHex[id[i] >> 4];
            unique += kHex[id[i] & 0xF];
        }
        if (MQLONG reason = DynamicQueueName(pattern, unique, name); reason != MQRC_NONE) {
            return reason;
        }
        QueueAttrs attrs;
        attrs.temporary = true;  // the store deletes it if the session ends without doing so
        const Status s = conn.session->Define(*name, attrs);
        if (s == Status::Ok) {
            HandleRegistry::Get().MarkTemporary(conn, *name, true);
            return MQRC_NONE;
        }
        if (s != Status::Exists) return StoreReason(s, conn);
        if (pattern.find('*') == std::string::npos) break;
    }
    return MQRC_OBJECT_ALREADY_EXISTS;
}

// Deletes a temporary dynamic queue with whatever is on it. A store that fails here leaves the
// queue behind; the close or disconnect still ends the handle.
void DeleteTemporaryQueue(Connection& conn, const std::string& name) {
    HandleRegistry::Get().MarkTemporary(conn, name, false);
    if (!conn.broken.load()) conn.session->DeleteQueue(name, true, nullptr, Session::IfOpen::Delete);
}

// Tells the store of a handle opened (`delta` 1) or closed (-1), so that every process counts
// it (MQ's IPPROCS, OPPROCS). MQPUT1's own handle, which lives for one call, is not told.
Status NoteHandle(Connection& conn, Object& obj, int delta) {
    const int input = obj.input ? delta : 0;
    const int output = (obj.options & MQOO_OUTPUT) ? delta : 0;
    if (input == 0 && output == 0) return Status::Ok;
    return conn.session->NoteOpen(obj.queue, input, output, &obj.open_mark);
}

// `put1`: the open of MQPUT1, which may not name a model queue (2057, as MQ answers).
Result OpenOn(Connection& conn, MQOD* od, MQLONG options, std::shared_ptr<Object>* out,
              bool put1 = false) {
    Result r;
    if (MQLONG reason = CheckOpen(od, options, conn.qmgr); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    std::string name = FieldText(od->ObjectName, MQ_Q_NAME_LENGTH);
    QueueAttrs attrs;
    const bool temporary = IsModelQueue(name);
    if (temporary && put1) {
        r.Fail(MQRC_Q_TYPE_ERROR);
        return r;
    }
    if (temporary) {
        if (MQLONG reason = CreateTemporaryQueue(conn, *od, &name); reason != MQRC_NONE) {
            r.Fail(reason);
            return r;
        }
    }
    Status s = temporary ? Status::Ok : conn.session->Lookup(name, &attrs);
    if (s == Status::UnknownQueue) {
        if (!DefinesOnOpen(conn)) {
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
    obj->temporary = temporary;
    obj->on_temporary = temporary || HandleRegistry::Get().IsTemporary(conn, name);
    if (MQLONG reason = HandleRegistry::Get().AddObject(conn, obj); reason != MQRC_NONE) {
        if (temporary) DeleteTemporaryQueue(conn, name);
        r.Fail(reason);
        return r;
    }
    // The name the queue manager made comes back where the model's name was.
    if (temporary) SetFieldBlank(od->ObjectName, MQ_Q_NAME_LENGTH, name);
    if (od->Version >= MQOD_VERSION_3) {
        SetFieldBlank(od->ResolvedQName, MQ_Q_NAME_LENGTH, name);
        SetFieldBlank(od->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, conn.qmgr);
    }
    if (od->Version >= MQOD_VERSION_4) od->ResolvedType = MQOT_Q;
    *out = std::move(obj);
    return r;
}

// The priority and persistence a put stores: "as the queue's default" resolved, a priority
// above 9 capped at 9 (the caller is warned).
struct PutQuality {
    int32_t priority = 0;
    bool priority_capped = false;
    int32_t persistence = 0;
};

PutQuality QualityOf(const MQMD& md, const Object& obj) {
    PutQuality q;
    q.priority = md.Priority == MQPRI_PRIORITY_AS_Q_DEF ? 0 : md.Priority;
    if (q.priority > 9) {
        q.priority = 9;
        q.priority_capped = true;
    }
    // MQPER_PERSISTENCE_AS_Q_DEF takes the queue's DefPersistence as it was when the handle was
    // opened, as MQ does.
    q.persistence = md.Persistence == MQPER_PERSISTENCE_AS_Q_DEF ? obj.def_persistence
                    : md.Persistence == MQPER_PERSISTENT        ? 1
                                                                : 0;
    return q;
}

// The message a put stores, and in *stored its descriptor as stored: the caller's, with what
// the queue manager supplies (identifiers, context, the group fields the plan gives).
StoredMessage MessageOf(Connection& conn, const Object& obj, const MQMD& md, MQLONG o,
                        const PutRequest& rq, const PutPlan& plan, const PutQuality& quality,
                        MQLONG length, const void* buffer, MQMD* stored) {
    StoredMessage msg;
    msg.msg_id = ToId(md.MsgId);
    if ((o & MQPMO_NEW_MSG_ID) || IsNone(msg.msg_id)) msg.msg_id = NewId(conn.qmgr);
    msg.correl_id = (o & MQPMO_NEW_CORREL_ID) ? NewId(conn.qmgr) : ToId(md.CorrelId);
    switch (plan.group) {
        case PutPlan::Group::None: msg.group_id = Id24{}; break;
        case PutPlan::Group::New: msg.group_id = NewId(conn.qmgr); break;
        case PutPlan::Group::Field: msg.group_id = rq.group_id; break;
        case PutPlan::Group::Current: msg.group_id = obj.put.group_id; break;
    }
    msg.msg_seq_number = plan.seq;
    msg.offset = plan.offset;
    msg.msg_flags = plan.flags;
    msg.priority = quality.priority;
    msg.persistence = quality.persistence;
    if (length > 0) msg.data.assign(static_cast<const char*>(buffer), static_cast<size_t>(length));

    *stored = StoredDescriptor(md, msg, o, length, conn.qmgr);
    msg.descriptor.assign(reinterpret_cast<const char*>(stored), sizeof *stored);
    AppendExpiry(&msg.descriptor, stored->Expiry);
    return msg;
}

// What MQ writes back after a put: identifiers, context, the group fields of a version-2 MQMD,
// and the MQPMO's resolved names and counts.
void WriteBackPut(const StoredMessage& msg, const MQMD& stored, const std::string& queue,
                  const std::string& qmgr, MQMD* md, MQPMO* pmo) {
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
    if (md->Version >= MQMD_VERSION_2) {
        std::memcpy(md->GroupId, msg.group_id.data(), 24);
        md->MsgSeqNumber = msg.msg_seq_number;
        md->Offset = msg.offset;
    }
    SetFieldBlank(pmo->ResolvedQName, MQ_Q_NAME_LENGTH, queue);
    SetFieldBlank(pmo->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, qmgr);
    pmo->KnownDestCount = 1;
    pmo->UnknownDestCount = 0;
    pmo->InvalidDestCount = 0;
}

Result PutOn(Connection& conn, Object& obj, MQMD* md, MQPMO* pmo, MQLONG length,
             const void* buffer) {
    Result r;
    if (MQLONG reason = CheckPut(md, pmo, obj.options, length, buffer); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    const MQLONG o = pmo->Options;
    const PutQuality quality = QualityOf(*md, obj);
    if (quality.persistence == 1 && obj.on_temporary) {
        r.Fail(MQRC_PERSISTENT_NOT_ALLOWED);
        return r;
    }

    PutRequest rq;
    rq.logical_order = (o & MQPMO_LOGICAL_ORDER) != 0;
    rq.length = length;
    rq.persistence = quality.persistence;
    if (md->Version >= MQMD_VERSION_2) {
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

    MQMD stored;
    StoredMessage msg =
        MessageOf(conn, obj, *md, o, rq, plan, quality, length, buffer, &stored);
    // MQ's default on this platform is outside syncpoint. A put under syncpoint that asks for
    // no response waits for none: its outcome is MQSTAT's (a put outside syncpoint answers at
    // once, as MQ may answer any put it does not take asynchronously).
    const bool syncpoint = (o & MQPMO_SYNCPOINT) != 0;
    const bool deferred = syncpoint && (o & MQPMO_ASYNC_RESPONSE) != 0;
    const Status s = deferred ? conn.session->PutDeferred(obj.queue, msg)
                              : conn.session->Put(obj.queue, msg, syncpoint);
    if (s != Status::Ok) {
        r.Fail(StoreReason(s, conn));
        return r;
    }
    if (syncpoint) conn.uow = true;
    if (rq.logical_order) AdvancePut(obj.put, rq, plan, msg.group_id);
    WriteBackPut(msg, stored, obj.queue, conn.qmgr, md, pmo);

    if (plan.comp_code == MQCC_WARNING) r.Warn(plan.reason);
    if (quality.priority_capped) r.Warn(MQRC_PRIORITY_EXCEEDS_MAXIMUM);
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
        // Only asks `decide` (for the buffer's size) and keeps the message, unless it has
        // expired: then it goes, as a get would take it.
        const Decide keep = [&](const StoredMessage& m) {
            decide(m);
            const std::optional<int64_t> left = MsToExpiry(m);
            return left && *left <= 0 ? Disposition::Remove : Disposition::Keep;
        };
        return conn.session->Get(obj.queue, match, deadline, keep, msg, &conn.cancel);
    }
    for (;;) {
        // BrowseNext reads no attribute, so each look asks for InhibitGet first.
        QueueAttrs attrs;
        Status s = conn.session->Lookup(obj.queue, &attrs);
        if (s == Status::Ok && attrs.inhibit_get) s = Status::GetInhibited;
        if (s == Status::Ok) s = conn.session->BrowseNext(obj.queue, match, after, msg);
        if (s == Status::Ok) decide(*msg);
        if (s != Status::NoMessage) return s;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return s;
        if (conn.cancel.load()) return Status::Cancelled;
        std::this_thread::sleep_for(std::min<Clock::duration>(kBrowsePoll, deadline - now));
    }
}

GetRequest RequestOf(const MQMD& md, const MQGMO& gmo) {
    GetRequest rq;
    rq.logical_order = (gmo.Options & MQGMO_LOGICAL_ORDER) != 0;
    rq.all_segments_available = (gmo.Options & MQGMO_ALL_SEGMENTS_AVAILABLE) != 0;
    rq.match_options = MatchOptionsOf(gmo);
    rq.md_v2 = md.Version >= MQMD_VERSION_2;
    rq.msg_id = ToId(md.MsgId);
    rq.correl_id = ToId(md.CorrelId);
    if (rq.md_v2) {
        rq.group_id = ToId(md.GroupId);
        rq.seq = md.MsgSeqNumber;
        rq.offset = md.Offset;
    }
    return rq;
}

Clock::time_point DeadlineOf(const MQGMO& gmo) {
    const Clock::time_point now = Clock::now();
    if ((gmo.Options & MQGMO_WAIT) == 0) return now;
    return gmo.WaitInterval == MQWI_UNLIMITED
               ? Clock::time_point::max()
               : now + std::chrono::milliseconds(gmo.WaitInterval);
}

// What a get's search came to: the store's status, and for the message it met, whether it did
// not fit the plan (left in place) or did not fit the buffer.
struct Search {
    Status status = Status::Ok;
    bool mismatch = false;
    bool truncated = false;
};

// Finds the message a get or browse takes, waiting as the MQGMO says. Each expired message met
// is gone (or, past a browse cursor, stepped over), and the search goes on.
Search Find(Connection& conn, Object& obj, const MQGMO& gmo, const GetPlan& plan, bool md_v2,
            MQLONG buffer_length, StoredMessage* msg) {
    const MQLONG o = gmo.Options;
    const bool browse = (o & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT)) != 0;
    const bool syncpoint = (o & MQGMO_SYNCPOINT) != 0;
    const bool accept_truncated = (o & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
    const Clock::time_point deadline = DeadlineOf(gmo);
    Search found;
    bool expired = false;
    Decide decide = [&](const StoredMessage& m) {
        if (const std::optional<int64_t> left = MsToExpiry(m); left && *left <= 0) {
            expired = true;
            return Disposition::Remove;
        }
        if (!Verify(plan, m)) {
            found.mismatch = true;
            return Disposition::Keep;
        }
        size_t full = m.data.size();
        if (!md_v2 && NeedsExtension(Descriptor(m))) full += MQMDE_LENGTH_2;
        found.truncated = full > static_cast<size_t>(buffer_length);
        return (found.truncated && !accept_truncated) ? Disposition::Keep : Disposition::Remove;
    };

    HandleRegistry& m = HandleRegistry::Get();
    const bool counts_as_waiting = (o & MQGMO_WAIT) != 0 && gmo.WaitInterval != 0;
    if (counts_as_waiting) m.WaitBegins(obj.queue);
    Match match = plan.match;
    match.syncpoint = syncpoint;
    bool browse_first = (o & MQGMO_BROWSE_FIRST) != 0;
    for (;;) {
        expired = found.mismatch = found.truncated = false;
        found.status =
            browse ? Browse(conn, obj, match, browse_first, deadline, decide, msg)
                   : conn.session->Get(obj.queue, match, deadline, decide, msg, &conn.cancel);
        if (found.status != Status::Ok || !expired) break;
        if (browse) {
            obj.browse = Session::BrowseCursor{msg->priority, msg->arrival};
            browse_first = false;
        } else if (syncpoint) {
            conn.uow = true;  // held: the end of the unit of work removes it
        }
    }
    if (counts_as_waiting) m.WaitEnds(obj.queue);
    return found;
}

// Lays a message out as MQ returns it: the descriptor in the caller's MQMD version (an MQMDE
// before the data when a version-1 MQMD cannot hold its fields, Expiry the time it has left),
// the data as far as the buffer holds it, and the MQGMO's output fields.
void Deliver(const StoredMessage& msg, const std::string& queue, MQMD* md, MQGMO* gmo,
             MQLONG buffer_length, void* buffer, MQLONG* data_length) {
    const MQMD stored = Descriptor(msg);
    std::string prefix;
    MQMD out_md = stored;
    if (md->Version < MQMD_VERSION_2 && NeedsExtension(stored)) {
        const MQMDE ext = Extension(stored);
        prefix.assign(reinterpret_cast<const char*>(&ext), sizeof ext);
        std::memcpy(out_md.Format, MQFMT_MD_EXTENSION, 8);
    }
    out_md.Version = md->Version;
    if (const std::optional<int64_t> left = MsToExpiry(msg)) {
        out_md.Expiry = static_cast<MQLONG>(std::max<int64_t>(1, (*left + 99) / 100));
    }
    std::memcpy(md, &out_md, MdLength(md->Version));

    const size_t full = prefix.size() + msg.data.size();
    const size_t n = std::min(full, static_cast<size_t>(buffer_length));
    auto* out = static_cast<char*>(buffer);
    const size_t from_prefix = std::min(n, prefix.size());
    if (from_prefix > 0) std::memcpy(out, prefix.data(), from_prefix);
    if (n > from_prefix) std::memcpy(out + from_prefix, msg.data.data(), n - from_prefix);
    *data_length = static_cast<MQLONG>(full);

    SetFieldBlank(gmo->ResolvedQName, MQ_Q_NAME_LENGTH, queue);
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
    const bool syncpoint = (o & MQGMO_SYNCPOINT) != 0;
    const bool browse = (o & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT)) != 0;
    const bool accept_truncated = (o & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
    const GetRequest rq = RequestOf(*md, *gmo);
    const GetPlan plan = PlanGet(obj.get, rq);
    if (plan.reason != MQRC_NONE) {
        r.Fail(plan.reason);
        return r;
    }
    // The handle's get state as the unit of work found it, for MQBACK.
    const GetLogicalState state_before = obj.get;
    StoredMessage msg;
    const Search found = Find(conn, obj, *gmo, plan, rq.md_v2, buffer_length, &msg);
    const bool taken = found.status == Status::Ok && !found.mismatch &&
                       (!found.truncated || accept_truncated);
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
    if (found.status != Status::Ok) {
        r.Fail(StoreReason(found.status, conn));
        return r;
    }
    if (found.mismatch) {
        r.Fail(MQRC_MATCH_OPTIONS_ERROR);
        return r;
    }
    Deliver(msg, obj.queue, md, gmo, buffer_length, buffer, data_length);

    const bool removed = !found.truncated || accept_truncated;
    // A browse that could not deliver leaves the cursor where it was, so that a larger buffer
    // gets the same message next time.
    if (browse && removed) obj.browse = Session::BrowseCursor{msg.priority, msg.arrival};
    if (removed && !browse && rq.logical_order) {
        AdvanceGet(obj.get, msg, static_cast<int32_t>(msg.data.size()));
    }
    if (found.truncated) {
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
        std::shared_ptr<Object> obj;
        Result opened = OpenOn(*h.conn, od, options, &obj);
        if (!obj) return opened;
        // A handle no other process would count is not given out.
        if (const Status s = NoteHandle(*h.conn, *obj, 1); s != Status::Ok) {
            HandleRegistry::Get().DropObject(*h.conn, *obj);
            if (obj->temporary) DeleteTemporaryQueue(*h.conn, obj->queue);
            Result unrecorded;
            unrecorded.Fail(StoreReason(s, *h.conn));
            return unrecorded;
        }
        hobj = obj->hobj;
        return opened;
    });
    if (pHobj != nullptr) *pHobj = r.failed() ? MQHO_UNUSABLE_HOBJ : hobj;
    return r;
}

Result Put(MQHCONN hconn, MQHOBJ hobj, MQMD* md, MQPMO* pmo, MQLONG length, const void* buffer) {
    return WithHandles(HandleRegistry::Get().FindObj(hconn, hobj), [&](Lookup& h) {
        return PutOn(*h.conn, *h.obj, md, pmo, length, buffer);
    });
}

// MQPUT1: the open for output (with the context options the put asks for), the put and the
// close, as one call on the connection. The handle never reaches the caller.
Result Put1(MQHCONN hconn, MQOD* od, MQMD* md, MQPMO* pmo, MQLONG length, const void* buffer) {
    return WithHandles(HandleRegistry::Get().FindConn(hconn), [&](Lookup& h) {
        Result r;
        if (pmo == nullptr || !IdIs(pmo->StrucId, MQPMO_STRUC_ID)) {
            r.Fail(MQRC_PMO_ERROR);
            return r;
        }
        constexpr struct {
            MQLONG put, open;
        } kContext[] = {
            {MQPMO_PASS_IDENTITY_CONTEXT, MQOO_PASS_IDENTITY_CONTEXT},
            {MQPMO_PASS_ALL_CONTEXT, MQOO_PASS_ALL_CONTEXT},
            {MQPMO_SET_IDENTITY_CONTEXT, MQOO_SET_IDENTITY_CONTEXT},
            {MQPMO_SET_ALL_CONTEXT, MQOO_SET_ALL_CONTEXT},
            {MQPMO_ALTERNATE_USER_AUTHORITY, MQOO_ALTERNATE_USER_AUTHORITY},
            {MQPMO_FAIL_IF_QUIESCING, MQOO_FAIL_IF_QUIESCING},
        };
        MQLONG options = MQOO_OUTPUT;
        for (const auto& c : kContext) {
            if (pmo->Options & c.put) options |= c.open;
        }
        std::shared_ptr<Object> obj;
        r = OpenOn(*h.conn, od, options, &obj, true);
        if (r.failed()) return r;
        r = PutOn(*h.conn, *obj, md, pmo, length, buffer);
        HandleRegistry::Get().DropObject(*h.conn, *obj);
        return r;
    });
}

Result Inq(MQHCONN hconn, MQHOBJ hobj, const AttrArrays& arrays) {
    return WithHandles(HandleRegistry::Get().FindObj(hconn, hobj), [&](Lookup& h) {
        Result r;
        if (!(h.obj->options & MQOO_INQUIRE)) {
            r.Fail(MQRC_NOT_OPEN_FOR_INQUIRE);
            return r;
        }
        if (MQLONG reason = CheckAttrArrays(arrays); reason != MQRC_NONE) {
            r.Fail(reason);
            return r;
        }
        QueueSnapshot q;
        q.name = h.obj->queue;
        std::vector<QueueInfo> queues;
        const Status s = h.conn->session->ListQueues(&queues);
        const auto it = std::find_if(queues.begin(), queues.end(),
                                     [&](const QueueInfo& i) { return i.name == q.name; });
        if (s != Status::Ok || it == queues.end()) {
            r.Fail(StoreReason(s != Status::Ok ? s : Status::UnknownQueue, *h.conn));
            return r;
        }
        q.attrs = it->attrs;
        q.depth = it->depth;
        q.temporary_dynamic = h.obj->on_temporary;
        QueueActivity activity;
        if (const Status a = AsksOpenCounts(arrays) ? h.conn->session->Activity(q.name, &activity) : Status::Ok;
            a != Status::Ok) {
            r.Fail(StoreReason(a, *h.conn));
            return r;
        }
        q.open_input = activity.open_input;
        q.open_output = activity.open_output;
        if (MQLONG warning = InquireQueue(q, arrays); warning != MQRC_NONE) r.Warn(warning);
        return r;
    });
}

Result Set(MQHCONN hconn, MQHOBJ hobj, const AttrArrays& arrays) {
    return WithHandles(HandleRegistry::Get().FindObj(hconn, hobj), [&](Lookup& h) {
        Result r;
        MQLONG reason = (h.obj->options & MQOO_SET) ? CheckAttrArrays(arrays)
                                                    : MQRC_NOT_OPEN_FOR_SET;
        // Only what the selectors set goes to the store, in one step: an administrator's
        // change of another attribute at the same moment stays.
        QueueChange change;
        if (reason == MQRC_NONE) reason = SetQueue(arrays, &change);
        if (reason == MQRC_NONE) {
            const Status s = h.conn->session->AlterQueue(h.obj->queue, change, nullptr);
            if (s != Status::Ok) reason = StoreReason(s, *h.conn);
        }
        if (reason != MQRC_NONE) r.Fail(reason);
        return r;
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
        } else if (MQLONG reason = h.obj->temporary && (options == MQCO_DELETE ||
                                                        options == MQCO_DELETE_PURGE)
                                       ? MQRC_NONE
                                       : CheckCloseOptions(options);
                   reason != MQRC_NONE) {
            // The handle stays open, the queue and its messages as they were.
            done.Fail(reason);
        } else {
            const MQLONG unfinished =
                std::max(UnfinishedReason(h.obj->put.in_group, h.obj->put.in_msg),
                         UnfinishedReason(h.obj->get.in_group, h.obj->get.in_msg));
            m.DropObject(*h.conn, *h.obj);
            // Not counted any more, whatever the store answers: the record goes with the
            // session at the latest.
            NoteHandle(*h.conn, *h.obj, -1);
            if (h.obj->temporary) DeleteTemporaryQueue(*h.conn, h.obj->queue);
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

Result Stat(MQHCONN hconn, MQLONG type, MQSTS* sts) {
    return WithHandles(HandleRegistry::Get().FindConn(hconn), [&](Lookup& h) {
        Result r;
        if (type == MQSTAT_TYPE_RECONNECTION || type == MQSTAT_TYPE_RECONNECTION_ERROR) {
            r.Fail(MQRC_FUNCTION_NOT_SUPPORTED);  // no connection reconnects by itself
            return r;
        }
        if (type != MQSTAT_TYPE_ASYNC_ERROR || sts == nullptr ||
            std::memcmp(sts->StrucId, MQSTS_STRUC_ID, 4) != 0 || sts->Version < MQSTS_VERSION_1 ||
            sts->Version > MQSTS_VERSION_2) {
            r.Fail(MQRC_STAT_TYPE_ERROR);
            return r;
        }
        const Session::DeferredPuts puts = h.conn->session->Settle();
        sts->CompCode = puts.failed > 0 ? MQCC_FAILED : MQCC_OK;
        sts->Reason = puts.failed > 0 ? StoreReason(puts.first, *h.conn) : MQRC_NONE;
        sts->PutSuccessCount = static_cast<MQLONG>(puts.done);
        sts->PutWarningCount = 0;
        sts->PutFailureCount = static_cast<MQLONG>(puts.failed);
        sts->ObjectType = puts.failed > 0 ? MQOT_Q : 0;
        SetFieldBlank(sts->ObjectName, MQ_Q_NAME_LENGTH, puts.first_queue);
        SetFieldBlank(sts->ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH, puts.failed > 0 ? h.conn->qmgr : "");
        SetFieldBlank(sts->ResolvedObjectName, MQ_Q_NAME_LENGTH, puts.first_queue);
        SetFieldBlank(sts->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, puts.failed > 0 ? h.conn->qmgr : "");
        return r;
    });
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
            for (const auto& obj : m.ObjectsOf(*h.conn)) {
                if (obj->temporary) DeleteTemporaryQueue(*h.conn, obj->queue);
            }
            m.DropConnection(*h.conn);
            *pHconn = MQHC_UNUSABLE_HCONN;
        }
    }
    return r;
}

}  // namespace verbs
}  // namespace zotmq

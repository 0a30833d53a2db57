/*
 * Switches a benchmark process between stores and drives MQPUT and MQGET directly against them.
 * The store choice travels through environment variables, so it must be made before the connect it
 * is meant for. The usual order is to choose a store, prepare the queue, open a connection, then
 * repeat put-and-get round trips on its handles. Sender and receiver meet through the message
 * identifier: both descriptor builders fill it from the same host name, and the get matches on it.
 */
#include "bench/mqi_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qmgr/admin.h"

namespace zotbench {

const char* StoreChoice::Name(Kind kind) {
    switch (kind) {
        case Kind::Memory: return "memory";
        case Kind::File: return "file";
        case Kind::Postgres: return "pg";
    }
    return "?";
}

// Works by rewriting MQSERVER and ZOTMQ_DATA for the whole process. The reason text is cleared
// first, so after a success it is empty even if an earlier call failed.
bool StoreChoice::Use(Kind kind) {
    _Why.clear();
    switch (kind) {
        case Kind::Memory:
            SetEnv("MQSERVER", nullptr);
            SetEnv("ZOTMQ_DATA", ":memory:");
            return true;
        case Kind::File:
            SetEnv("MQSERVER", nullptr);
            // Made once and then reused, so switching to another store and back finds the same
            // directory. It must outlive the connections that use it, since it goes away with this
            // object.
            if (!_Dir) _Dir = std::make_unique<ScratchDir>("file");
            if (!_Dir->Ok()) {
                _Why = "cannot make a scratch directory";
                return false;
            }
            SetEnv("ZOTMQ_DATA", _Dir->Path().c_str());
            return true;
        case Kind::Postgres: {
            // scripts/pg-start.sh's env file names the server ZOT_PG_MQSERVER.
            std::string server = EnvOr("ZOTBENCH_MQSERVER", EnvOr("ZOT_PG_MQSERVER", ""));
            if (server.empty()) {
                _Why = "no PostgreSQL server (set MQSERVER and the PG* settings, or run "
                       "scripts/pg-start.sh)";
                return false;
            }
            SetEnv("MQSERVER", server.c_str());
            return true;
        }
    }
    return false;
}

bool MqConn::Open(const char* qm, const char* queue) {
    // Lets one object be opened repeatedly without leaking the handles of the previous connection.
    Close();
    MQLONG cc = 0, rc = 0;
    MQCONN(qm, &hconn, &cc, &rc);
    if (cc == MQCC_FAILED) {
        error = "MQCONN failed with reason " + std::to_string(rc);
        hconn = MQHC_UNUSABLE_HCONN;
        return false;
    }
    MQOD od = MQOD_DEFAULT;
    // MQ character fields carry no terminator when full.
    const size_t n = std::min(std::strlen(queue), sizeof od.ObjectName);
    std::memcpy(od.ObjectName, queue, n);
    MQOPEN(hconn, &od, kModuleOpenOptions, &hobj, &cc, &rc);
    if (cc == MQCC_FAILED) {
        error = "MQOPEN of " + std::string(queue) + " failed with reason " + std::to_string(rc);
        hobj = MQHO_UNUSABLE_HOBJ;
        // The connection handle stays valid here; the next Open, Close or the destructor
        // disconnects it.
        return false;
    }
    return true;
}

void MqConn::Close() {
    MQLONG cc = 0, rc = 0;
    // The object handle belongs to the connection, so it is closed before the disconnect.
    // Resetting both handles afterwards makes a second Close do nothing.
    if (hobj != MQHO_UNUSABLE_HOBJ) MQCLOSE(hconn, &hobj, 0, &cc, &rc);
    if (hconn != MQHC_UNUSABLE_HCONN) MQDISC(&hconn, &cc, &rc);
    hobj = MQHO_UNUSABLE_HOBJ;
    hconn = MQHC_UNUSABLE_HCONN;
}

bool PrepareQueue(const char* qm, const std::string& queue, std::string* error,
                  int32_t maxDepth, bool persistent) {
    // Only the default queue manager comes into being by its first connect.
    zotmq::admin::Outcome made = zotmq::admin::CreateQueueManager(qm);
    if (!made.ok() && made.status != zotmq::Status::Exists) {
        *error = std::string("creating queue manager ") + qm + ": " + made.error;
        return false;
    }
    zotmq::QueueAttrs attrs;
    attrs.max_depth = maxDepth;
    attrs.def_persistence = persistent ? 1 : 0;
    zotmq::admin::Outcome o = zotmq::admin::DefineQueue(qm, queue, attrs);
    if (!o.ok() && o.status != zotmq::Status::Exists) {
        *error = "defining " + queue + ": " + o.error;
        return false;
    }
    // A queue left by an earlier run may have another depth or persistence, so both are set again
    // instead of trusting the existing definition.
    if (o.status == zotmq::Status::Exists) {
        zotmq::admin::QueueChange change;
        change.max_depth = maxDepth;
        change.def_persistence = attrs.def_persistence;
        zotmq::QueueAttrs applied;
        o = zotmq::admin::AlterQueue(qm, queue, change, &applied);
        if (!o.ok()) {
            *error = "altering " + queue + ": " + o.error;
            return false;
        }
    }
    // The count is required by the call but not used.
    int64_t removed = 0;
    o = zotmq::admin::PurgeQueue(qm, queue, &removed);
    if (!o.ok()) {
        *error = "purging " + queue + ": " + o.error;
        return false;
    }
    return true;
}

void HostId(const char* host, MQBYTE24 id) {
    // Zeroing first gives every name one fixed form: "PC1" becomes three characters and 21 zero
    // bytes. Names that share their first 24 characters get the same identifier.
    std::memset(id, 0, 24);
    size_t n = std::strlen(host);
    std::memcpy(id, host, n < 24 ? n : 24);
}

void SendDescriptors(const char* host, MQLONG persistence, MQMD* md, MQPMO* pmo) {
    *md = MQMD_DEFAULT;
    md->Version = MQMD_VERSION_1;
    md->Persistence = persistence;
    HostId(host, md->MsgId);
    *pmo = MQPMO_DEFAULT;
    pmo->Version = MQPMO_VERSION_1;
    pmo->Options = MQPMO_NONE;
}

void ReceiveDescriptors(const char* host, MQLONG waitMs, MQMD* md, MQGMO* gmo) {
    *md = MQMD_DEFAULT;
    md->Version = MQMD_VERSION_2;
    std::memcpy(md->Format, MQFMT_NONE, sizeof md->Format);
    HostId(host, md->MsgId);
    std::memcpy(md->CorrelId, MQCI_NONE, sizeof md->CorrelId);
    *gmo = MQGMO_DEFAULT;
    // MatchOptions exists only from version 2 of this structure; with version 1 the match on the
    // message identifier would not be taken from it.
    gmo->Version = MQGMO_VERSION_2;
    gmo->WaitInterval = waitMs;
    gmo->MatchOptions = MQMO_MATCH_MSG_ID;
    gmo->Options = MQGMO_WAIT | MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE;
}

bool PutThenGet(const MqConn& mq, const char* host, MQLONG persistence, MQLONG waitMs,
                const char* data, long size, char* buffer, long bufferSize, bool syncpoint) {
    MQMD md;
    MQPMO pmo;
    MQLONG cc = 0, rc = 0;
    SendDescriptors(host, persistence, &md, &pmo);
    MQPUT(mq.hconn, mq.hobj, &md, &pmo, static_cast<MQLONG>(size), data, &cc, &rc);
    if (cc == MQCC_FAILED) return false;
    MQGMO gmo;
    // Rebuilds the descriptor the put has just used, so nothing MQPUT returned in it affects the
    // match.
    ReceiveDescriptors(host, waitMs, &md, &gmo);
    MQLONG got = 0;
    // Has to follow ReceiveDescriptors, which assigns Options afresh.
    if (syncpoint) gmo.Options |= MQGMO_SYNCPOINT;
    MQGET(mq.hconn, mq.hobj, &md, &gmo, static_cast<MQLONG>(bufferSize), buffer, &got, &cc, &rc);
    if (cc == MQCC_FAILED || got != size) return false;
    if (!syncpoint) return true;
    MQCMIT(mq.hconn, &cc, &rc);
    return cc == MQCC_OK;
}

std::string Incompressible(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Adding 1 keeps seed 0 from giving a zero state, which the shifts and XORs below could never
    // leave.
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i < n; ++i) {
        // xorshift64*: a byte stream with no repetition a compressor could use.
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        // Keeps the top 8 bits of the 64-bit product.
        s[i] = static_cast<char>((x * 0x2545F4914F6CDD1Dull) >> 56);
    }
    return s;
}

}  // namespace zotbench

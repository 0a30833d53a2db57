// The MQI as the baselines call it directly: connect, open, put, get, with the descriptors the
// module builds for the same work, and the choice of store behind a connection.
#pragma once

#include <memory>
#include <string>

#include "bench/common.h"
#include "platform/mqi.h"

namespace zotbench {

// The module's open options: one handle for sending and receiving.
inline constexpr MQLONG kModuleOpenOptions =
    MQOO_INPUT_SHARED | MQOO_BROWSE | MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING;

// Which queue manager the next connections reach. Set before connecting; the choice stays for
// the rest of the process unless another Use() call changes it.
class StoreChoice {
public:
    enum class Kind { Memory, File, Postgres };
    // Memory: the store private to this process. File: a data directory of our own, made on
    // the first Use and kept (and removed) with this object.
    // Postgres: the server named by ZOTBENCH_MQSERVER (where the programs move MQSERVER) or by
    // ZOT_PG_MQSERVER (the env file of scripts/pg-start.sh), with libpq's own PG* settings.
    // False, with Why() saying so, when the store is not available here.
    bool Use(Kind kind);
    const std::string& Why() const { return _Why; }
    static const char* Name(Kind kind);

private:
    std::unique_ptr<ScratchDir> _Dir;
    std::string _Why;
};

struct MqConn {
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    std::string error;

    // MQCONN to `qm`, then MQOPEN of `queue` with the module's options. False with `error`.
    bool Open(const char* qm, const char* queue);
    void Close();
    ~MqConn() { Close(); }
};

// The descriptors of an unsplit send (Version 1 MQMD and MQPMO, persistence as given) and of a
// receive for `host` (Version 2, wait, logical order, all segments available).
void SendDescriptors(const char* host, MQLONG persistence, MQMD* md, MQPMO* pmo);
void ReceiveDescriptors(const char* host, MQLONG waitMs, MQMD* md, MQGMO* gmo);

// MQPUT of `size` bytes for `host` then the MQGET (waiting up to `waitMs`) that takes a message
// back into `buffer`; false when either failed or the message came back another length. With
// `syncpoint` the get is under syncpoint and an MQCMIT follows it, as the module receives.
bool PutThenGet(const MqConn& mq, const char* host, MQLONG persistence, MQLONG waitMs,
                const char* data, long size, char* buffer, long bufferSize,
                bool syncpoint = false);

// Defines `queue` on queue manager `qm` of the place the next connect reaches (any store; the
// queue manager is created when it is not there yet), deep enough for the benchmarks, and
// empties it of what an earlier run left. `persistent`: messages that ask for the queue's
// default persistence (the module's segments) are persistent; the queue is altered to say so
// when an earlier run defined it otherwise. False with `error`.
bool PrepareQueue(const char* qm, const std::string& queue, std::string* error,
                  int32_t maxDepth = 1000000, bool persistent = false);

// `n` bytes that no compressor shrinks (a fixed pseudo-random sequence), so that a store
// writes as many bytes as it is given.
std::string Incompressible(size_t n, unsigned seed = 1);

// Fills the 24 bytes of an MQ identifier from a host name (zero-padded, cut at 24).
void HostId(const char* host, MQBYTE24 id);

}  // namespace zotbench

// ZOTComMQConnexion: the connection object that the module ZOTComDrvMQss hands the host's
// communication framework. The framework drives it through the virtual interface of
// ZOTComConnexion: connect to a queue manager, send a framework message to a queue for a
// host, receive the next message for this host, and listen on a queue in the background.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/QR7GROUP.h"
#include "platform/ZOTComServices.h"
#include "platform/ZOTSysMainThreadMQ.h"
#include "platform/ZOTSysMultiThreading.h"

#include "driver/ZOTComDrvMQssExport.h"
#include "driver/piece_buffers.h"

namespace zotdrv {
enum class Delivery;
enum class Settle;
class DispatchGate;
class Link;
class Receiving;
class Returning;
class Sending;
struct ReceivedForm;
}

// The listener thread's body (driver/listener.h).
int MQThreadLoop(void* record);

// Handle value that the queue manager never issues; _HConn holds it until the first Connect.
inline constexpr long ZOT_UNUSABLE_HCONN = -1;

class ZOTCOMDRV_API ZOTComMQConnexion : public ZOTComConnexion {
public:
    ~ZOTComMQConnexion() override;
    int Connect(const char* qmName, ZOTComMessageFactory* factory) override;
    int Disconnect() override;
    int PutComMessage(ZOTComMessage& message, char* queueName, char* host,
                      char* reserved) override;
    ZOTComMessage* GetComMessage(char* queueName, int waitMs, char* reserved) override;
    long DeclareWait(char* queueName) override;
    ZOTComMessage* WaitingLoop(char* reserved, int timeoutMs, int& status) override;

    // A new connection to the queue manager named in _QMName, written into *hconnOut.
    // 0 on success, -1 when refused.
    int Connect(long* hconnOut);

    // The object handle for a queue, from the cache or a fresh MQOPEN; 0 on failure.
    long GetQueueHandle(long hconn, char* queueName);
    // Opens the queue again; a non-zero `remember` enters the handle in the cache.
    long ReOpenQueue(long hconn, char* queueName, int remember);

    // Receives the next message for this host on the given handles; the caller owns the
    // result (null when nothing came). The caller's handles stay as they are: a connection
    // or queue handle that the receive makes after a lost one serves this receive only and is
    // ended or closed before it returns.
    ZOTComMessage* GetThrComMessage(long hconn, long hobj, char* queueName, int waitMs);

    // Creates a new connection object; null when it cannot be allocated.
    static ZOTComMQConnexion* GetMQConnexion();

    ZOTComMQConnexion(const ZOTComMQConnexion& other);
    ZOTComMQConnexion& operator=(const ZOTComMQConnexion& other);

private:
    ZOTComMQConnexion();
    long GetConnexionHandle();

    // Cache access under _QueueDicoLock (never held across an MQI call).
    ZOTCOMDRV_LOCAL long CacheLocate(const char* queueName);
    ZOTCOMDRV_LOCAL void CacheInsert(const char* queueName, long hobj);
    ZOTCOMDRV_LOCAL void CacheRemove(const char* queueName);
    // Forgets every cached handle: they belong to a connection that has been replaced.
    ZOTCOMDRV_LOCAL void CacheForgetAll();

    // The shared MQOPEN of GetQueueHandle and ReOpenQueue; 0 on failure (traced).
    ZOTCOMDRV_LOCAL long OpenQueue(long hconn, const char* queueName);
    // MQCONN or MQCONNX into *hconn with the given queue-manager and connection names.
    ZOTCOMDRV_LOCAL void ConnectTo(const char* qmName, const char* connectionName, long* hconn,
                                   long* compCode, long* reason);
    // The receive itself, on the handles of `link`, which recovers them when they are lost
    // (driver/link.h). `refused`, when given, is set to whether the receive failed for a
    // reason other than finding no message within the wait; `form`, when given, is filled
    // with what the receive saw of the message it returns (driver/returning.h).
    ZOTCOMDRV_LOCAL ZOTComMessage* Receive(zotdrv::Link& link, char* queueName, int waitMs,
                                           bool* refused, zotdrv::Settle settle,
                                           zotdrv::ReceivedForm* form = nullptr);
    // A queue's backout threshold and backout queue (MQ's BOTHRESH and BOQNAME), as MQINQ gave
    // them for one handle of it; asked once per handle, on the first message that was backed
    // out before (driver/backout.cpp). A threshold of 0 or no queue: messages are never moved.
    struct ZOTCOMDRV_LOCAL BackoutAttrs {
        long Hconn = 0;
        long Hobj = 0;
        long Threshold = 0;
        char Queue[49] = {};
    };
    ZOTCOMDRV_LOCAL BackoutAttrs BackoutAttrsOf(long hconn, long hobj, const char* queueName);
    // A handle of this number has just been opened: what was asked for an earlier one is not
    // its answer.
    ZOTCOMDRV_LOCAL void ForgetBackoutAttrs(long hconn, long hobj);
    ZOTCOMDRV_LOCAL static BackoutAttrs InquireBackout(long hconn, const char* queueName);
    // At-least-once delivery: the application is done with the message that GetComMessage, or
    // WaitingLoop, handed it last; its unit of work is committed (the listener commits the
    // latter). Caller's thread only; nothing to do when nothing is held.
    ZOTCOMDRV_LOCAL void SettleReceived();
    ZOTCOMDRV_LOCAL void SettleHanded();

    long _HConn;
    int _Connected;
    ZOTHashDico* _QueueDico;
    ZOTComMessageFactory* _Factory;
    char _QMName[50];
    int _AbonneId;
    ZOTThreads* _Thread;
    int* _ThreadRunning;
    ZOTMTMQueue* _MTQueue;

    // Guards _QueueDico: any thread may look up, and a reconnect on one may empty it.
    std::mutex _QueueDicoLock;
    // The queue found last, so that the put and the get of every message on one queue neither
    // build a key nor hash it. Guarded by _QueueDicoLock; it holds only while no cache has been
    // written since it was taken (queue_cache.cpp). An empty name: nothing remembered.
    struct ZOTCOMDRV_LOCAL RecentQueue {
        static constexpr std::size_t kLongestName = 63;
        char Name[kLongestName + 1] = {};
        long Hobj = 0;
        const ZOTHashDico* Dico = nullptr;
        unsigned long Writes = 0;
    };
    RecentQueue _RecentQueue;
    // Guards _QMName: the listener's Connect(long*) reads it while Connect(name) may write it.
    std::mutex _QMNameLock;
    // Spare chunk buffers of sending and receive buffers (one byte more than MQ is told).
    zotdrv::PieceBuffers _ChunkBuffers{zotdrv::kPieceSize};
    zotdrv::PieceBuffers _ReceiveBuffers{zotdrv::kPieceSize + 1};

    // The answers of BackoutAttrsOf, the latest few handles' (an empty slot has Hobj 0);
    // guarded by _BackoutLock, never held across an MQI call.
    static constexpr int kBackoutSlots = 16;
    std::mutex _BackoutLock;
    BackoutAttrs _Backout[kBackoutSlots];
    unsigned _BackoutNext = 0;

    // The delivery setting, read by the framework's Connect (driver/delivery.h).
    zotdrv::Delivery _Delivery{};
    // GetComMessage handed over a message whose unit of work is still open on _HConn.
    bool _Unsettled = false;
    // The listener's gate in at-least-once delivery (null otherwise), and the gate and number
    // of the message WaitingLoop handed over last, not yet settled.
    std::shared_ptr<zotdrv::DispatchGate> _Gate;
    std::shared_ptr<zotdrv::DispatchGate> _HandedGate;
    uint64_t _HandedNumber = 0;

    static ZOTComMQConnexion* _TheInst;

    friend class zotdrv::Link;                  // recovery reconnects, reopens, uses the cache
    friend class zotdrv::Receiving;             // a receive's buffers, factory and flag
    friend class zotdrv::Returning;             // puts undispatched messages back on their queues
    friend class zotdrv::Sending;               // a send's buffers and connection handle
    friend struct ZOTComMQConnexionTestAccess;  // tests read the members
    friend int ::MQThreadLoop(void* record);    // the listener's delivery gate
};

// An exported plain record of 112 bytes; its only operation is copy assignment.
struct ZOTCOMDRV_API ZOTCommMQInfo {
    unsigned char _Data[112];
    ZOTCommMQInfo& operator=(const ZOTCommMQInfo& other);
};
static_assert(sizeof(ZOTCommMQInfo) == 112);

extern "C" {
ZOTCOMDRV_API ZOTComMQConnexion* get_connexion(ZOTComMQConnexion** out);
ZOTCOMDRV_API int HOLVANE_WUVA_INTERNAL_ZOTComDrvMQss();
}

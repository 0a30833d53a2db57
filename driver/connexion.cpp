// The connection object: creation through the module's entry point, teardown (which ends the
// listener before anything it uses goes away), the memberwise copies, Disconnect, and the
// module's small exports.
#include <atomic>
#include <cstring>
#include <new>

#include "driver/ZOTComMQConnexion.h"
#include "driver/delivery.h"
#include "driver/link.h"
#include "driver/returning.h"
#include "thrmsg/ZOTCommThrMessage.h"

ZOTComMQConnexion* ZOTComMQConnexion::_TheInst = nullptr;

ZOTComMQConnexion::ZOTComMQConnexion()
    : ZOTComConnexion(),
      _HConn(ZOT_UNUSABLE_HCONN),
      _Connected(0),
      _QueueDico(nullptr),
      _Factory(nullptr),
      _QMName{},
      _AbonneId(0),
      _Thread(nullptr),
      _ThreadRunning(nullptr),
      _MTQueue(nullptr) {
    ZOTComUtil::COMM_IN("ZOTComMQConnexion", "ZOTComMQConnexion", 0);
    std::memset(_QMName, 0, sizeof _QMName);
    // Without a dictionary the object still works, opening its queues on every use.
    _QueueDico = new (std::nothrow) ZOTHashDico(10);
    _TheInst = this;
    _Status = 1;
    ZOTComUtil::COMM_OUT("ZOTComMQConnexion", "ZOTComMQConnexion", 0);
}

ZOTComMQConnexion::~ZOTComMQConnexion() {
    ZOTComUtil::COMM_IN("ZOTComMQConnexionDTOR", "ZOTComMQConnexion", 0);
    // The application is done with what it was handed.
    SettleReceived();
    SettleHanded();
    if (_Thread != nullptr) {
        // The listener uses the cache, the factory and this object itself: it must have
        // returned before any of them goes. It sees the flag between two receives, or at once
        // when it waits for a dispatch that may never come (this may be the main thread).
        if (_ThreadRunning != nullptr) {
            std::atomic_ref<int>(*_ThreadRunning).store(0, std::memory_order_release);
        }
        if (_Gate != nullptr) {
            _Gate->Stop();
        }
        (void)_Thread->Stop();
        (void)_Thread->Join();
        delete _Thread;
        _Thread = nullptr;
    }
    _ThreadRunning = nullptr;
    if (_MTQueue != nullptr) {
        // Received messages not yet dispatched: removing the subscription releases their
        // wrappers, which never own what they carry, so the messages themselves go here.
        // The listener has returned; nothing posts any more. In at-least-once delivery the
        // listener has backed the message it waited for out: it is on its queue again. In
        // at-most-once delivery the listener committed before it posted: each message is put
        // back on its queue before it is freed, or it would be lost.
        zotdrv::Returning returning(*this);
        for (;;) {
            ZOTThrMessage_var pending = _MTQueue->Take();
            ZOTThrMessage* taken = pending;
            if (taken == nullptr) {
                break;
            }
            ZOTCommThrMessage* wrapper = dynamic_cast<ZOTCommThrMessage*>(taken);
            if (auto* returnable = dynamic_cast<zotdrv::ReturnableThrMessage*>(wrapper)) {
                returning.PutBack(*returnable);
            } else if (wrapper != nullptr) {
                delete wrapper->_ComMessage;
                wrapper->_ComMessage = nullptr;
            }
        }
    }
    _MTQueue = nullptr;
    {
        std::lock_guard<std::mutex> lock(_QueueDicoLock);
        // The handles it holds are not closed: they go with their connection.
        delete _QueueDico;
        _QueueDico = nullptr;
    }
    std::atomic_ref<ZOTComMessageFactory*>(_Factory).store(nullptr, std::memory_order_release);
    if (_AbonneId != 0) {
        ZOTMTMQRemoveAll(_AbonneId);
        _AbonneId = 0;
    }
    ZOTComUtil::COMM_OUT("ZOTComMQConnexionDTOR", "ZOTComMQConnexion", 0);
}

// Copies share the source's dictionary, listener and subscription (only pointers and numbers
// are copied); of a group of objects sharing them, at most one may be destroyed.
ZOTComMQConnexion::ZOTComMQConnexion(const ZOTComMQConnexion& other)
    : ZOTComConnexion(other),
      _HConn(other._HConn),
      _Connected(other._Connected),
      _QueueDico(other._QueueDico),
      _Factory(other._Factory),
      _QMName{},
      _AbonneId(other._AbonneId),
      _Thread(other._Thread),
      _ThreadRunning(other._ThreadRunning),
      _MTQueue(other._MTQueue),
      _Delivery(other._Delivery),
      _Gate(other._Gate) {
    std::memcpy(_QMName, other._QMName, sizeof _QMName);
}

ZOTComMQConnexion& ZOTComMQConnexion::operator=(const ZOTComMQConnexion& other) {
    ZOTComConnexion::operator=(other);
    _HConn = other._HConn;
    _Connected = other._Connected;
    _QueueDico = other._QueueDico;
    {
        std::lock_guard<std::mutex> lock(_QueueDicoLock);
        _RecentQueue = RecentQueue{};
    }
    {
        std::lock_guard<std::mutex> lock(_BackoutLock);
        for (BackoutAttrs& slot : _Backout) {
            slot = BackoutAttrs{};
        }
    }
    _Factory = other._Factory;
    std::memmove(_QMName, other._QMName, sizeof _QMName);
    _AbonneId = other._AbonneId;
    _Thread = other._Thread;
    _ThreadRunning = other._ThreadRunning;
    _MTQueue = other._MTQueue;
    // Whichever of the objects sharing the listener is destroyed must be able to wake it.
    _Delivery = other._Delivery;
    _Gate = other._Gate;
    return *this;
}

ZOTComMQConnexion* ZOTComMQConnexion::GetMQConnexion() {
    return new (std::nothrow) ZOTComMQConnexion();
}

long ZOTComMQConnexion::GetConnexionHandle() {
    return _HConn;
}

// The MQ connection stays open: the object keeps using _HConn until it is destroyed, and the
// framework may Connect again, which then only reports success.
int ZOTComMQConnexion::Disconnect() {
    ZOTComUtil::debug("\n-> ZOTComMQConnexion::Disconnect \n");
    SettleReceived();
    SettleHanded();
    ZOTComUtil::debug("<- ZOTComMQConnexion::Disconnect \n");
    return 0;
}

void ZOTComMQConnexion::SettleReceived() {
    if (!_Unsettled) {
        return;
    }
    _Unsettled = false;
    // A commit that fails leaves the message to come again: it was handed over, so at least
    // once holds.
    long hobj = 0;
    (void)zotdrv::Link(*this, zotdrv::LinkOwner::Borrowed, &_HConn, &hobj).Commit();
}

void ZOTComMQConnexion::SettleHanded() {
    if (_HandedGate == nullptr) {
        return;
    }
    _HandedGate->Settle(_HandedNumber, true);
    _HandedGate.reset();
}

ZOTCommMQInfo& ZOTCommMQInfo::operator=(const ZOTCommMQInfo& other) {
    std::memmove(_Data, other._Data, sizeof _Data);
    return *this;
}

extern "C" {

ZOTComMQConnexion* get_connexion(ZOTComMQConnexion** out) {
    ZOTComMQConnexion* connexion = ZOTComMQConnexion::GetMQConnexion();
    if (out != nullptr) {
        *out = connexion;
    }
    return connexion;
}

int HOLVANE_WUVA_INTERNAL_ZOTComDrvMQss() {
    return 1;
}

}  // extern "C"

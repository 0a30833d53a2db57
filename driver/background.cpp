// Background reception: the listener thread that receives on a queue with an MQ connection of
// its own and posts each message to the application's main-thread queue, the callback that
// processes delivered messages on the main thread, and the waiting loop that hands them to a
// caller instead.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <tuple>

#include "driver/ZOTComMQConnexion.h"
#include "driver/delivery.h"
#include "driver/link.h"
#include "driver/listener.h"
#include "driver/pause_clock.h"
#include "driver/results.h"
#include "driver/returning.h"
#include "platform/mqi.h"
#include "thrmsg/ZOTCommThrMessage.h"

namespace {

using zotdrv::kEFail;

// The thread name "MQ_" + queue name must fit a 100-character buffer with its terminator.
constexpr std::size_t kThreadNameSize = 100;
constexpr std::size_t kLongestQueueName = kThreadNameSize - 4;
static_assert(kLongestQueueName < sizeof(ZOTComMQThreadData::QueueName));

// Each receive waits this long for a message, so the listener notices a stop request at the
// latest this long after it was made (twice as long when the receive reconnects and retries).
constexpr int kListenerWaitMs = 3000;

// How long the listener pauses after a refused receive is zotdrv::Backoff's (link.h).
// The pause looks at the Running flag this often, so that a stop request ends it at once.
constexpr std::chrono::milliseconds kPauseSlice{10};

// The pauses' clock when a test has set one (pause_clock.h); null: the steady clock.
std::atomic<zotdrv::PauseClock*> g_pauseClock{nullptr};

// Sleeps for `length` unless the listener is told to stop first.
void PauseUnlessStopped(std::atomic_ref<int> running, std::chrono::milliseconds length) {
    zotdrv::PauseClock* clock = g_pauseClock.load(std::memory_order_acquire);
    auto now = [clock] { return clock != nullptr ? clock->Now() : std::chrono::steady_clock::now(); };
    const auto end = now() + length;
    while (running.load(std::memory_order_acquire) != 0) {
        const auto at = now();
        if (at >= end) {
            return;
        }
        const auto slice = std::min<std::chrono::steady_clock::duration>(end - at, kPauseSlice);
        if (clock != nullptr) {
            clock->Sleep(slice);
        } else {
            std::this_thread::sleep_for(slice);
        }
    }
}

// The main-thread queue may hold thread messages of other kinds; only ours carry a
// framework message.
ZOTCommThrMessage* AsCommThrMessage(ZOTThrMessage* message) {
    return dynamic_cast<ZOTCommThrMessage*>(message);
}

// Hands a received message to the main-thread queue in `wrapper` (null when there was no memory
// for one). The queue keeps its own reference; the listener drops the one it was created with.
// `gate`, when given, is told when the message has been dispatched, or dropped (a message that
// is dropped here is told so at once).
void PostToMainThread(ZOTMTMQueue* queue, ZOTComMessage* message, ZOTCommThrMessage* wrapper,
                      const std::shared_ptr<zotdrv::DispatchGate>& gate = nullptr,
                      uint64_t number = 0) {
    if (wrapper == nullptr) {
        delete message;
        if (gate != nullptr) {
            ZOTComUtil::trace("MQThreadLoop: no memory to pass a received message on, message backed out\n");
            gate->Settle(number, false);
            return;
        }
        ZOTComUtil::trace("MQThreadLoop: no memory to pass a received message on, message dropped\n");
        return;
    }
    const int posted = queue->Post(ZOTThrMessage_var(wrapper));
    if (posted != 0) {
        // Nobody can reach the message any more; the wrapper does not own it. Held under an
        // open unit of work, it goes back to its queue (the wrapper's release tells the gate).
        ZOTComUtil::trace(gate != nullptr
                              ? "MQThreadLoop: the main-thread queue refused a received message, message backed out\n"
                              : "MQThreadLoop: the main-thread queue refused a received message, message dropped\n");
        delete message;
    }
    wrapper->Release();
}

// At-least-once delivery: posts a message whose unit of work is open on the listener's
// connection, waits until the main thread's dispatch of it has returned, and commits; backs
// it out instead when it was dropped undispatched or the connection object is going. False
// when it was not dispatched.
bool DeliverAndSettle(ZOTComMQConnexion& connexion, ZOTMTMQueue* queue, ZOTComMessage* message,
                      const std::shared_ptr<zotdrv::DispatchGate>& gate, long& hconn, long& hobj) {
    const uint64_t number = gate->Open();
    PostToMainThread(queue, message,
                     new (std::nothrow) zotdrv::SettlingThrMessage(message, gate, number), gate,
                     number);
    const zotdrv::DispatchGate::Outcome outcome = gate->Await(number);
    zotdrv::Link link(connexion, zotdrv::LinkOwner::Listener, &hconn, &hobj);
    if (outcome == zotdrv::DispatchGate::Outcome::Dispatched) {
        // A commit that fails leaves the message to come again, as at least once allows.
        (void)link.Commit();
        return true;
    }
    link.BackOut();
    return false;
}

}  // namespace

void zotdrv::SetPauseClock(PauseClock* clock) { g_pauseClock.store(clock, std::memory_order_release); }

long ZOTComMQConnexion::DeclareWait(char* queueName) {
    ZOTComUtil::COMM_IN("DeclareWait", "ZOTComMQConnexion", 0);
    if (ZOTGetBatchMode() != 0) {
        return 0;
    }
    if (queueName == nullptr || _Thread != nullptr) {
        return kEFail;
    }
    const std::size_t nameLength = strnlen(queueName, kLongestQueueName + 1);
    if (nameLength > kLongestQueueName) {
        ZOTComUtil::trace("ZOTComMQConnexion::DeclareWait failed: queue name longer than %zu characters\n",
                          kLongestQueueName);
        return kEFail;
    }

    std::printf("Launching MQ THREAD \n");
    std::fflush(stdout);

    _MTQueue = ZOTMTMQAbonne(MQMainThreadCallback, &_AbonneId);
    if (_MTQueue == nullptr) {
        return kEFail;
    }

    char threadName[kThreadNameSize] = {};
    std::snprintf(threadName, sizeof threadName, "MQ_%s", queueName);

    // Undoes the subscription when the listener cannot be started, so that nothing is left
    // half-made and a later DeclareWait can try again.
    auto giveUp = [this](const char* why) {
        ZOTComUtil::trace("ZOTComMQConnexion::DeclareWait failed: %s\n", why);
        _ThreadRunning = nullptr;
        ZOTMTMQRemoveAll(_AbonneId);
        _AbonneId = 0;
        _MTQueue = nullptr;
        return kEFail;
    };

    ZOTComMQThreadData* record = new (std::nothrow) ZOTComMQThreadData{};
    if (record == nullptr) {
        return giveUp("no memory for the listener's record");
    }
    if (_Delivery == zotdrv::Delivery::AtLeastOnce) {
        _Gate = std::make_shared<zotdrv::DispatchGate>();
    }
    std::memcpy(record->QueueName, queueName, nameLength + 1);
    record->Queue = _MTQueue;
    record->Running = 1;
    _ThreadRunning = &record->Running;
    record->Connexion = this;

    ZOTThreads* thread = new (std::nothrow) ZOTThreads(threadName, record, -1, 0, 0);
    if (thread == nullptr) {
        delete record;
        return giveUp("no memory for the listener thread");
    }
    thread->SetBody(MQThreadLoop);
    if (thread->Start(0) != 0) {
        // Never started, so the record is still ours.
        delete thread;
        delete record;
        return giveUp("the listener thread could not be started");
    }
    _Thread = thread;

    ZOTComUtil::COMM_OUT("DeclareWait", "ZOTComMQConnexion", 0);
    return 0;
}

int MQThreadLoop(void* data) {
    auto* record = static_cast<ZOTComMQThreadData*>(data);
    if (record == nullptr) {
        return -1;
    }
    ZOTComMQConnexion* connexion = record->Connexion;
    if (connexion == nullptr) {
        delete record;
        return -1;
    }

    // This thread's own connection: MQ handles belong to the thread that made them. A failed
    // connect or open is not fatal; the receive reconnects and reopens.
    long hconn = ZOT_UNUSABLE_HCONN;
    (void)connexion->Connect(&hconn);
    long hobj = connexion->ReOpenQueue(hconn, record->QueueName, 0);

    std::atomic_ref<int> running(record->Running);
    // Set before the thread started; the object outlives this body.
    const std::shared_ptr<zotdrv::DispatchGate> gate = connexion->_Gate;
    const zotdrv::Settle settle = gate != nullptr ? zotdrv::Settle::Later : zotdrv::Settle::Now;
    zotdrv::Backoff backoff;
    while (running.load(std::memory_order_acquire) != 0) {
        ZOTComUtil::debug("\n-> BEGIN THREAD GET \n");
        // The receive leaves the handles it reconnected to in hconn/hobj, so later cycles use
        // them rather than meeting the broken ones again.
        bool refused = false;
        zotdrv::ReceivedForm form;
        ZOTComMessage* message =
            zotdrv::Link(*connexion, zotdrv::LinkOwner::Listener, &hconn, &hobj)
                .Receive(record->QueueName, kListenerWaitMs, &refused, settle, &form);
        // "->" in an end line is the system's fixed text.
        ZOTComUtil::debug("\n-> END THREAD GET\n");

        bool dropped = false;
        if (message != nullptr && gate != nullptr) {
            dropped = !DeliverAndSettle(*connexion, record->Queue, message, gate, hconn, hobj);
        } else if (message != nullptr) {
            // Committed already: should the object go before the dispatch, the wrapper knows
            // the way back to the queue.
            PostToMainThread(record->Queue, message,
                             new (std::nothrow)
                                 zotdrv::ReturnableThrMessage(message, form, record->QueueName));
        }
        // A message that could not be delivered comes again at once: not in a tight loop.
        if ((message == nullptr && refused) || dropped) {
            PauseUnlessStopped(running, backoff.Refused());
        } else {
            backoff.Worked();
        }
    }

    MQHOBJ closeHobj = static_cast<MQHOBJ>(hobj);
    MQLONG compCode = 0;
    MQLONG reason = 0;
    MQCLOSE(static_cast<MQHCONN>(hconn), &closeHobj, MQCO_NONE, &compCode, &reason);
    if (reason != 0) {
        std::printf("MQCLOSE ended with reason code %ld\n", static_cast<long>(reason));
        std::fflush(stdout);
    }

    MQHCONN discHconn = static_cast<MQHCONN>(hconn);
    compCode = 0;
    reason = 0;
    MQDISC(&discHconn, &compCode, &reason);
    if (reason != 0) {
        std::printf("MQDISC ended with reason code %ld\n", static_cast<long>(reason));
        std::fflush(stdout);
    }

    delete record;
    return 0;
}

void MQMainThreadCallback(ZOTThrMessage* message) {
    ZOTCommThrMessage* wrapper = AsCommThrMessage(message);
    if (wrapper == nullptr) {
        return;
    }
    ZOTComMessage* comMessage = wrapper->_ComMessage;
    if (comMessage == nullptr) {
        return;
    }
    (void)comMessage->Process();
    delete comMessage;
    if (auto* settling = dynamic_cast<zotdrv::SettlingThrMessage*>(wrapper)) {
        settling->Dispatched();
    }
}

ZOTComMessage* ZOTComMQConnexion::WaitingLoop(char* /*reserved*/, int timeoutMs, int& status) {
    // Waiting again is the caller's word that it is done with the last message.
    SettleHanded();
    if (_MTQueue == nullptr) {
        status = -1;
        return nullptr;
    }
    (void)_MTQueue->Wait(0, timeoutMs, 1);

    ZOTComMessage* comMessage = nullptr;
    {
        // Read the carried message while the handle still holds its reference; dropping the
        // handle may destroy the wrapper, never the message.
        ZOTThrMessage_var taken = _MTQueue->Take();
        ZOTCommThrMessage* wrapper = AsCommThrMessage(taken);
        if (wrapper != nullptr) {
            comMessage = wrapper->_ComMessage;
        }
        auto* settling = dynamic_cast<zotdrv::SettlingThrMessage*>(wrapper);
        if (settling != nullptr && comMessage != nullptr) {
            std::tie(_HandedGate, _HandedNumber) = settling->HandedOver();
        }
    }
    if (comMessage == nullptr) {
        status = -1;
    }
    return comMessage;
}

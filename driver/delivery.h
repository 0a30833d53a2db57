// When a received message leaves its queue for good: the delivery setting, and the gate on
// which the listener waits, in at-least-once delivery, until the main thread is done with the
// message it posted.
//
// At most once (the default): a receive ends its unit of work before it hands the message
// over, so a message is never delivered twice but is lost when the application dies before it
// is done with it. At least once: the unit of work stays open until the application is done
// (GetComMessage: its next receive on the same object, Disconnect or the object's destruction;
// the listener: the main thread's dispatch has returned), and a process that dies first has
// its unit of work backed out by the queue manager, so the message comes again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "thrmsg/ZOTCommThrMessage.h"

namespace zotdrv {

enum class Delivery { AtMostOnce, AtLeastOnce };

// The environment variable that chooses, and the values it takes.
inline constexpr char kDeliveryVariable[] = "ZOTCOM_DELIVERY";
inline constexpr char kAtMostOnce[] = "at-most-once";
inline constexpr char kAtLeastOnce[] = "at-least-once";

// `text` as the setting's value: null or empty is the default, at most once. False for any
// other text than the two names.
bool ParseDelivery(const char* text, Delivery* out);

// What a receive does with its unit of work once it has its message: end it (Now), or leave it
// open for its caller to end (Later); a receive that ends without a message always ends it.
enum class Settle { Now, Later };

// One listener's gate, shared by the listener, the wrapper of the message it posted and the
// connection object (which stops it): in at-least-once delivery one message at a time is
// posted and waited for. Each posting has a number, so that a late word about an earlier
// message never settles a later one.
class DispatchGate {
public:
    enum class Outcome { Dispatched, Dropped, Stopped };

    // The listener is about to post a message; returns its number.
    uint64_t Open();
    // The message numbered `number` was dispatched (its processing returned), or dropped
    // without being dispatched.
    void Settle(uint64_t number, bool dispatched);
    // The listener waits for the word on message `number`, or for Stop.
    Outcome Await(uint64_t number);
    // Wakes the listener for good: the connection object is going.
    void Stop();

private:
    enum class State { Pending, Dispatched, Dropped };
    std::mutex _Lock;
    std::condition_variable _Changed;
    uint64_t _Number = 0;
    State _State = State::Dropped;
    bool _Stopping = false;
};

// A posted message whose unit of work the listener holds open: its dispatch (or its loss
// without dispatch, when the wrapper goes first) is told to the gate exactly once.
class SettlingThrMessage : public ZOTCommThrMessage {
public:
    SettlingThrMessage(ZOTComMessage* message, std::shared_ptr<DispatchGate> gate, uint64_t number)
        : ZOTCommThrMessage(message), _Gate(std::move(gate)), _Number(number) {}
    ~SettlingThrMessage() override;

    // The main thread's dispatch of the message has returned.
    void Dispatched();
    // A caller of WaitingLoop took the message: it is settled later, by the connection object,
    // through the gate and number this gives.
    std::pair<std::shared_ptr<DispatchGate>, uint64_t> HandedOver();

private:
    std::shared_ptr<DispatchGate> _Gate;
    uint64_t _Number;
    bool _Settled = false;
};

}  // namespace zotdrv

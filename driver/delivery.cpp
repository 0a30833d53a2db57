/*
 * Turns the delivery setting's text into a value, and carries the verdict on one posted message to
 * the listener waiting for it. The listener calls Open, posts, then calls Await; the verdict
 * arrives through Settle, from the message's wrapper or from whoever took the gate and number out
 * of it. Number, state and stop flag are shared between threads and touched only under the gate's
 * lock.
 */
#include "driver/delivery.h"

#include <cstring>

namespace zotdrv {

bool ParseDelivery(const char* text, Delivery* out) {
    if (text == nullptr || text[0] == '\0' || std::strcmp(text, kAtMostOnce) == 0) {
        *out = Delivery::AtMostOnce;
        return true;
    }
    if (std::strcmp(text, kAtLeastOnce) == 0) {
        *out = Delivery::AtLeastOnce;
        return true;
    }
    // `out` keeps the value it had.
    return false;
}

uint64_t DispatchGate::Open() {
    std::lock_guard<std::mutex> lock(_Lock);
    _State = State::Pending;
    return ++_Number;
}

void DispatchGate::Settle(uint64_t number, bool dispatched) {
    {
        std::lock_guard<std::mutex> lock(_Lock);
        // The first verdict stands. After Open has returned 2, a late Settle(1, true) fails the
        // number test.
        if (number != _Number || _State != State::Pending) {
            return;
        }
        _State = dispatched ? State::Dispatched : State::Dropped;
    }
    _Changed.notify_all();
}

DispatchGate::Outcome DispatchGate::Await(uint64_t number) {
    std::unique_lock<std::mutex> lock(_Lock);
    // The condition is tested before sleeping, so a verdict given before Await is not missed.
    _Changed.wait(lock, [&] { return _Stopping || number != _Number || _State != State::Pending; });
    // A message dispatched just as the stop came is committed rather than sent round again.
    if (number == _Number && _State == State::Dispatched) {
        return Outcome::Dispatched;
    }
    return _Stopping ? Outcome::Stopped : Outcome::Dropped;
}

void DispatchGate::Stop() {
    {
        std::lock_guard<std::mutex> lock(_Lock);
        _Stopping = true;
    }
    _Changed.notify_all();
}

SettlingThrMessage::~SettlingThrMessage() {
    if (!_Settled) {
        _Gate->Settle(_Number, false);
    }
}

void SettlingThrMessage::Dispatched() {
    _Settled = true;
    _Gate->Settle(_Number, true);
}

std::pair<std::shared_ptr<DispatchGate>, uint64_t> SettlingThrMessage::HandedOver() {
    _Settled = true;
    return {_Gate, _Number};
}

}  // namespace zotdrv

// The application's main-thread message queue (library ZOTSysMainThreadMQ).
//
// Every subscription gets its own queue object. Messages posted to it (from any thread) reach
// exactly one consumer: the subscriber's callback, called on the main thread when the
// application calls ZOTMTMQDispatch, or a caller of Take/Wait on the queue object.
#pragma once

#include "ZOTSysMultiThreading.h"

#define ZOTMTMQ_API __attribute__((visibility("default")))

typedef void (*ZOTMTMQCallback)(ZOTThrMessage* message);

// Virtual operations in table order (positions from 0).
class ZOTMTMQ_API ZOTMTMQueue {
public:
    virtual ~ZOTMTMQueue();                                      // 0
    // Queues the message (taking a reference); 0, or -1 once the subscription is removed.
    virtual int Post(ZOTThrMessage_var message);                 // 1
    // Takes the next message, or an empty handle when none is pending.
    virtual ZOTThrMessage_var Take();                            // 2
    // Number of messages pending.
    virtual int Count();                                         // 3
    // The subscriber identifier this queue belongs to.
    virtual int SubscriberId();                                  // 4
    // Wakes every caller blocked in Wait on this queue.
    virtual void Wake();                                         // 5
    // The subscriber's callback.
    virtual ZOTMTMQCallback Callback();                          // 6
    // Releases every pending message; returns how many.
    virtual int Purge();                                         // 7
    // Waits until a message can be taken or `timeoutMs` has passed (-1: no limit). `reserved`
    // is ignored; `flags` 1 means return as soon as one message is pending. Returns the
    // number pending.
    virtual int Wait(int reserved, int timeoutMs, int flags);    // 8
    // Number of callers blocked in Wait now. A caller counted here has begun waiting: a post or
    // Wake given from then on ends its wait (so a test can wake it without a race).
    virtual int Waiting();                                       // 9

protected:
    ZOTMTMQueue() = default;
};

extern "C" {
// Subscribes `callback`; writes a new subscriber identifier (never 0) into *subscriberId and
// returns the subscription's queue object, which stays the library's; null on failure (and
// *subscriberId is then left alone). Fails while ZOTMTMQ_FAIL_SUBSCRIBE is set to a number
// N > 0: the next N calls fail (a test hook for hosts short of resources). The variable is
// read on every call and counted down by each failing call (removed when it reaches 0).
// A null callback makes a subscription that only Take/Wait consume.
// The queue object is never freed: after ZOTMTMQRemoveAll it stays a valid, closed object
// (Post returns -1, Take finds nothing, Wait returns at once) until the process ends.
ZOTMTMQ_API ZOTMTMQueue* ZOTMTMQAbonne(ZOTMTMQCallback callback, int* subscriberId);
// Removes the subscriber's subscriptions; their pending messages are released. Waits until
// no dispatch is calling their callback.
ZOTMTMQ_API void ZOTMTMQRemoveAll(int subscriberId);
// Called by the application's main thread: hands every pending message of every subscription
// to its callback (then releases it), waiting up to `timeoutMs` (-1: no limit, 0: no wait) for
// the first one. Returns the number dispatched, 0 on time-out or after ZOTMTMQWakeDispatch.
ZOTMTMQ_API int ZOTMTMQDispatch(int timeoutMs);
// Wakes a ZOTMTMQDispatch that is waiting (safe from any thread; not from a signal handler).
// A wake-up given while no dispatch waits is kept for the next one that would wait.
ZOTMTMQ_API void ZOTMTMQWakeDispatch();
// Number of ZOTMTMQDispatch calls blocked waiting for a post now (one that is counted here
// sees every later post and wake-up).
ZOTMTMQ_API int ZOTMTMQDispatchWaiting();
}

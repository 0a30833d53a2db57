// Multithreading services of the host framework (library ZOTSysMultiThreading): reference-
// counted thread messages, their counted handles, and threads.
//
// Virtual operations are declared in table order (positions from 0, destructor counting one).
#pragma once

#include <atomic>

#define ZOTSYSMT_API __attribute__((visibility("default")))

// A message that can cross threads. A newly constructed one holds one reference, owned by its
// creator; Release() deletes the object when the count reaches 0. Safe across threads.
class ZOTSYSMT_API ZOTThrMessage {
public:
    ZOTThrMessage();

    virtual const char* MessageClassName();                // 0
    virtual const char* MessageModuleName();               // 1
    // -1 when `name` is this class's name ("ZOTThrMessage", compared as text), else 0.
    virtual int IsAKindOf(const char* name);               // 2
    virtual int StreamOut(void* out, void* length);        // 3  base: -1, nothing written
    virtual int StreamIn(void* in, void* length);          // 4  base: -1, nothing read
    virtual ~ZOTThrMessage();                              // 5
    virtual unsigned long AddRef();                        // 6  returns the new count
    virtual unsigned long Release();                       // 7  returns the new count
    virtual long Stream(void** out, long* length);         // 8  base: -1
    virtual long Unstream(const void* in, long length);    // 9  base: -1

    unsigned long RefCount() const { return _RefCount.load(std::memory_order_acquire); }

    ZOTThrMessage(const ZOTThrMessage&) = delete;
    ZOTThrMessage& operator=(const ZOTThrMessage&) = delete;

private:
    std::atomic<unsigned long> _RefCount;
};

// A counted handle: holds one reference on its message (AddRef on construction and copy,
// Release on destruction). Empty when made from null.
class ZOTSYSMT_API ZOTThrMessage_var {
public:
    ZOTThrMessage_var();
    ZOTThrMessage_var(ZOTThrMessage* message);  // takes a new reference
    ZOTThrMessage_var(const ZOTThrMessage_var& other);
    ZOTThrMessage_var(ZOTThrMessage_var&& other) noexcept;
    ZOTThrMessage_var& operator=(const ZOTThrMessage_var& other);
    ZOTThrMessage_var& operator=(ZOTThrMessage_var&& other) noexcept;
    ~ZOTThrMessage_var();

    operator ZOTThrMessage*() const { return _Message; }
    ZOTThrMessage* operator->() const { return _Message; }

    // Makes a handle that takes over a reference the caller already holds (no AddRef).
    static ZOTThrMessage_var Adopt(ZOTThrMessage* message);

private:
    ZOTThrMessage* _Message = nullptr;
};

typedef int (*ZOTThreadBody)(void* data);

// A thread, not running until started. The name is copied and given to the OS thread (cut to
// what the OS takes). Destruction waits for the body to return (and refuses to wait from the
// thread itself, detaching instead).
class ZOTSYSMT_API ZOTThreads {
public:
    // `data` is handed to the body; the three ints are the framework's priority, stack size
    // and flags, of which this implementation uses none.
    ZOTThreads(const char* name, void* data, int priority, int stackSize, int flags);

    // Starts a new thread that calls the body once with `data`. 0 on success, -1 when there
    // is no body, the thread was already started, or it cannot be created.
    virtual int Start(int flags);                  // 0
    // Waits until the body has returned (no-op if never started). 0, or -1 from the thread
    // itself.
    virtual int Join();                            // 1
    // Sets the body; only before Start.
    virtual int SetBody(ZOTThreadBody body);       // 2
    // Tells the thread it is to stop. The body learns it through its own flag; this marks the
    // object as stopping and never interrupts the body.
    virtual int Stop();                            // 3
    virtual ~ZOTThreads();                         // 4

    const char* Name() const;
    bool Started() const;
    bool StopRequested() const;
    // The body's result once it has returned.
    int Result() const;
    // How many Join calls and destructions in this process are now waiting for a body to
    // return (for tests that must act only once such a wait has begun).
    static int Joining();

    ZOTThreads(const ZOTThreads&) = delete;
    ZOTThreads& operator=(const ZOTThreads&) = delete;

private:
    struct Impl;
    Impl* _Impl;
};

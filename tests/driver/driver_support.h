// What the driver's tests share: access to the connection's members, a clean queue manager and
// trace capture per test, framework messages whose pieces a test chooses, a factory that
// records what it is given, and where an operation sits in a virtual table.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/ZOTComMQConnexion.h"
#include "framework/ZOTComServices/ZOTComCapture.h"
#include "platform/mqi.h"
#include "qmgr/testing.h"
#include "tests/driver/test_access.h"

using Access = ZOTComMQConnexionTestAccess;

namespace drvtest {

namespace mqt = zotmq::testing;

inline constexpr const char* kQM = "MONITOR_QM";
inline constexpr const char* kHost = "NODE7";
inline constexpr int kEFail = static_cast<int>(0x80004005U);

// A connection made the way a host makes it, destroyed through its virtual destructor.
struct ConnexionDeleter {
    void operator()(ZOTComMQConnexion* c) const { delete static_cast<ZOTComConnexion*>(c); }
};
using ConnexionPtr = std::unique_ptr<ZOTComMQConnexion, ConnexionDeleter>;
ConnexionPtr NewConnexion();

// A framework message whose pieces are given: NextChunk hands them out in order, then
// returns a negative result. Counts the calls.
class ScriptedMessage : public ZOTComMessage {
public:
    ScriptedMessage(std::vector<std::string> pieces, bool split);
    int NextChunk(char* buffer, long* length) override;
    int Calls() const { return _Calls; }

private:
    std::vector<std::string> _Pieces;
    size_t _Next = 0;
    int _Calls = 0;
};

// What a RecordingFactory and its messages were given, in order.
struct FactoryLog {
    struct Event {
        bool Create;       // CreateMessage, else AppendSegment
        std::string Bytes;
    };
    std::vector<Event> Events;
    int Deleted = 0;
};

class RecordingMessage : public ZOTComMessage {
public:
    RecordingMessage(FactoryLog* log, std::string bytes) : _Log(log), Bytes(std::move(bytes)) {}
    ~RecordingMessage() override { ++_Log->Deleted; }
    int AppendSegment(char* buffer, long length) override;

private:
    FactoryLog* _Log;

public:
    std::string Bytes;  // everything received, in order
};

class RecordingFactory : public ZOTComMessageFactory {
public:
    ZOTComMessage* CreateMessage(char* buffer, long length) override;
    FactoryLog Log;
};

// Every test starts from an empty in-process queue manager with queue Q1 defined, this host
// named NODE7, no MQSERVER, and the trace channels captured.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static std::vector<std::string> Traces() { return ZOTComCaptureTexts(ZOTComChannel::Trace); }
    static std::vector<std::string> Debugs() { return ZOTComCaptureTexts(ZOTComChannel::Debug); }
    static std::vector<std::string> CommIns() { return ZOTComCaptureTexts(ZOTComChannel::CommIn); }
    static std::vector<std::string> CommOuts() { return ZOTComCaptureTexts(ZOTComChannel::CommOut); }
    static void ClearCapture() { ZOTComCaptureClear(); }

    // A new connection, connected to MONITOR_QM with `factory`.
    ConnexionPtr Connected(ZOTComMessageFactory* factory = nullptr);
};

// MQ gives a thread one connection (a second connect returns the same handle): code that
// needs a connection of its own runs on a thread of its own.
template <typename Fn>
void OnOwnThread(Fn fn) {
    std::thread t(fn);
    t.join();
}

// Slot of a virtual member function in the Itanium C++ ABI: a pointer to a virtual member
// holds 1 + the byte offset of its entry in the table.
template <typename Pmf>
std::ptrdiff_t VirtualSlot(Pmf pmf) {
    struct Repr {
        std::ptrdiff_t Ptr;
        std::ptrdiff_t Adj;
    };
    static_assert(sizeof(Pmf) == sizeof(Repr));
    Repr repr;
    std::memcpy(&repr, &pmf, sizeof repr);
    EXPECT_EQ(repr.Ptr & 1, 1) << "not a virtual member";
    return (repr.Ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// Checks what `rec` saw when a reconnect got the same live connection `hconn` back: one open,
// the replaced queue handle `before` closed once on that connection, no disconnect, the cache
// holding the new handle for `queue`, and it alone open. Returns the new handle (0 on failure).
long ExpectReopenedOnTheSameConnection(const mqt::Recorder& rec, ZOTComMQConnexion& c,
                                       long hconn, long before, const char* queue);

// Puts `data` on queue Q1 of MONITOR_QM for `host` as a plain message (its own connection).
void PutPlain(const std::string& queue, const std::string& host, const std::string& data);
// Puts the segments as one logical message for `host` (its own connection, logical order).
void PutSegments(const std::string& queue, const std::string& host,
                 const std::vector<std::string>& segments);

// MsgId as it is stored: the bytes up to the first zero, at most 24.
std::string MsgIdText(const MQBYTE24& id);
std::string Bytes(const unsigned char* p, size_t n);

// Payloads compared by count, then each by length and first differing byte, so that a failure
// on a payload of 100 KB reads as one line instead of two dumps.
::testing::AssertionResult SamePayloads(const std::vector<std::string>& actual,
                                        const std::vector<std::string>& expected);

// A payload of `n` bytes in which every position differs from its neighbours.
std::string Pattern(size_t n, unsigned seed = 1);

}  // namespace drvtest

// What the background-reception tests share: the process environment, the look at the
// connection's members (test_access.h), standard-output capture (the listener prints from its
// own thread), messages that count their processing and destruction, and bounded waits.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/ZOTComMQConnexion.h"
#include "framework/ZOTComServices/ZOTComCapture.h"
#include "platform/ZOTComServices.h"
#include "qmgr/testing.h"
#include "tests/driver/test_access.h"
#include "thrmsg/ZOTCommThrMessage.h"

namespace bgtest {

inline constexpr char kQMgr[] = "BGQM";
inline constexpr char kHost[] = "BGHOST";
inline constexpr long kEFail = 0x80004005L;

// Set before any library reads them: an in-process store, a fixed host name, no batch mode.
inline const bool kEnvironment = [] {
    ::setenv("ZOTMQ_DATA", ":memory:", 1);
    ::setenv("ZOTCOM_HOSTNAME", kHost, 1);
    ::setenv("ZOTCOM_TRACE", "off", 1);
    ::setenv("ZOTCOM_DEBUG", "off", 1);
    ::unsetenv("ZOTCOM_BATCH");
    ::unsetenv("MQSERVER");
    ::unsetenv("ZOTMTMQ_FAIL_SUBSCRIBE");
    return true;
}();

// Bounded polling wait; true once `done` holds.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Captures what is written to standard output (file descriptor 1, whichever thread writes)
// between construction and Finish().
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        _File = std::tmpfile();
        _Saved = ::dup(1);
        if (_File != nullptr && _Saved >= 0) ::dup2(::fileno(_File), 1);
    }
    ~StdoutCapture() { Finish(); }

    std::string Finish() {
        if (_Saved < 0) return _Text;
        std::fflush(stdout);
        ::dup2(_Saved, 1);
        ::close(_Saved);
        _Saved = -1;
        if (_File != nullptr) {
            std::rewind(_File);
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, _File)) > 0) _Text.append(buffer, n);
            std::fclose(_File);
            _File = nullptr;
        }
        return _Text;
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

private:
    std::FILE* _File = nullptr;
    int _Saved = -1;
    std::string _Text;
};

// Counts, across the process, how often messages were processed and destroyed.
struct Counters {
    std::atomic<int> Processed{0};
    std::atomic<int> Destroyed{0};
    std::atomic<int> Created{0};
};
inline Counters& Counts() {
    static Counters counters;
    return counters;
}

class CountingMessage : public ZOTComByteMessage {
public:
    CountingMessage(const char* data, long length) : ZOTComByteMessage(data, length) {
        Counts().Created.fetch_add(1);
    }
    ~CountingMessage() override { Counts().Destroyed.fetch_add(1); }
    int Process() override {
        Counts().Processed.fetch_add(1);
        return ZOTComByteMessage::Process();
    }
};

// Builds CountingMessages; their Process() calls `handler` (if set) with the message.
class CountingFactory : public ZOTComMessageFactory {
public:
    ZOTComMessage* CreateMessage(char* buffer, long length) override {
        auto* message = new CountingMessage(buffer, length);
        if (_Handler != nullptr) message->SetHandler(_Handler, _Context);
        return message;
    }
    void SetHandler(ZOTComByteHandler handler, void* context) {
        _Handler = handler;
        _Context = context;
    }

private:
    ZOTComByteHandler _Handler = nullptr;
    void* _Context = nullptr;
};

inline std::string Payload(const ZOTComMessage* message) {
    auto* bytes = dynamic_cast<const ZOTComByteMessage*>(message);
    if (bytes == nullptr || bytes->Length() == 0) return std::string();
    return std::string(bytes->Data(), static_cast<std::size_t>(bytes->Length()));
}

// A background-reception test: an empty queue manager, the counters at zero, and a queue of
// the test's own, named after it behind `prefix`, so that tests never meet each other's
// messages. Connections deliver to `_Factory`.
class BackgroundTest : public ::testing::Test {
protected:
    explicit BackgroundTest(const char* prefix) : _Prefix(prefix) {}

    void SetUp() override {
        ASSERT_TRUE(kEnvironment);
        zotmq::testing::Reset();
        Counts().Processed = 0;
        Counts().Destroyed = 0;
        Counts().Created = 0;
        std::string name = _Prefix;
        for (char ch : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
            if (std::isalnum(static_cast<unsigned char>(ch)) && name.size() < 48) name += ch;
        _Queue = name;
        ASSERT_TRUE(zotmq::testing::DefineQueue(kQMgr, _Queue));
    }

    // A new connection to the test's queue manager, made through the entry point.
    ZOTComMQConnexion* NewConnexion() {
        ZOTComMQConnexion* cx = nullptr;
        ZOTComMQConnexion* made = get_connexion(&cx);
        EXPECT_EQ(made, cx);
        EXPECT_NE(cx, nullptr);
        if (cx != nullptr) {
            EXPECT_EQ(cx->Connect(kQMgr, &_Factory), 1);
        }
        return cx;
    }

    char* Queue() { return _Queue.data(); }

    // Puts `payload` on the test's queue for this host.
    void Send(ZOTComMQConnexion* cx, const std::string& payload) {
        ZOTComByteMessage message(payload.data(), static_cast<long>(payload.size()));
        std::string host = kHost;
        ASSERT_EQ(cx->PutComMessage(message, Queue(), host.data(), nullptr), 1);
    }

    std::string _Queue;
    CountingFactory _Factory;

private:
    const char* _Prefix;
};

}  // namespace bgtest

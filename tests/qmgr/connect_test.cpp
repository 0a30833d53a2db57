// Where MQCONN and MQCONNX go: MQSERVER, a client channel (MQCD) reached through the MQCNO, or
// the local queue manager; and the connect-time checks. In-process store only; remote targets
// are addresses where no server listens, so that they fail as an unreachable queue manager.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "qmgr/admin.h"
#include "qmgr/testing.h"
#include "tests/qmgr/mqi_helpers.h"

namespace zotmq::test {
namespace {

// Nothing listens on port 1 of the loopback address.
constexpr const char* kDeadServer = "127.0.0.1(1)";

// Each test starts from the same environment. SetUp sets ZOTMQ_DATA again every time, so a test
// that points it at a directory does not affect the next one, and an MQSERVER inherited from the
// shell is dropped.
class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZOTMQ_DATA", ":memory:", 1);
        unsetenv("MQSERVER");
        zotmq::testing::Reset();
    }
    void TearDown() override {
        unsetenv("MQSERVER");
        zotmq::testing::Reset();
    }
    // Connects on a thread of its own (a thread holds one connection per queue manager).
    static Rc OnThread(const std::function<Rc(MQHCONN*)>& connect, MQHCONN* out = nullptr) {
        // Written on the new thread and read here only after join(), which orders the two
        // accesses; no lock is needed.
        Rc r;
        std::thread([&] {
            MQHCONN h = 0;
            r = connect(&h);
            // Copied before Disc gets the handle, so the caller sees the value the connect left.
            // The connection is closed by the time OnThread returns: the value may be compared,
            // not used for further calls.
            if (out != nullptr) *out = h;
            // A warning also leaves a usable connection, so everything but a failure is
            // disconnected.
            if (r.cc != MQCC_FAILED) Disc(&h);
        }).join();
        return r;
    }
};

// Returned by value: callers keep it in a variable of their own, because ClientConnPtr refers to
// that variable during the connect.
MQCD ClientChannel(const std::string& connection_name) {
    MQCD cd = MQCD_CLIENT_CONN_DEFAULT;
    SetField(cd.ChannelName, "ZOTBATCHANNEL");
    SetField(cd.ConnectionName, connection_name);
    return cd;
}

// Connect options that carry `cd`.
MQCNO OptionsWith(MQCD* cd) {
    MQCNO cno = MQCNO_DEFAULT;
    cno.Version = MQCNO_VERSION_2;
    cno.ClientConnPtr = cd;
    return cno;
}

TEST_F(Connect, DriverChannelWithQueueManagerNameInConnectionNameIsLocal) {
    struct Case {
        const char* what;
        std::string connection_name;
    };
    const Case cases[] = {
        {"queue-manager name", "MONITOR_QM"},
        {"all zero bytes", ""},
        {"blanks", "        "},
    };
    for (const Case& c : cases) {
        MQCD cd = ClientChannel(c.connection_name);
        MQCNO cno = OptionsWith(&cd);
        MQHCONN h = 0;
        EXPECT_EQ(OnThread([&](MQHCONN* p) { return ConnX("MONITOR_QM", &cno, p); }, &h), kOk)
            << c.what;
        EXPECT_NE(h, MQHC_UNUSABLE_HCONN);
    }
}

TEST_F(Connect, RemoteTargetsThatCannotBeReachedAre2059) {
    MQCD cd = ClientChannel(kDeadServer);
    MQCNO cno = MQCNO_DEFAULT;
    cno.Version = MQCNO_VERSION_2;
    cno.ClientConnPtr = &cd;
    MQHCONN h = 0;
    EXPECT_EQ(OnThread([&](MQHCONN* p) { return ConnX("QM", &cno, p); }, &h),
              Failed(MQRC_Q_MGR_NOT_AVAILABLE));
    // OnThread's handle starts at 0, so this value shows that the failing connect itself set it.
    EXPECT_EQ(h, MQHC_UNUSABLE_HCONN);

    // The driver's form: the server's address as the queue-manager name too. It asks for the
    // server's default queue manager (not a name error), so it goes there as well.
    EXPECT_EQ(OnThread([&](MQHCONN* p) { return ConnX(kDeadServer, &cno, p); }, &h),
              Failed(MQRC_Q_MGR_NOT_AVAILABLE));
    // Any other name that breaks MQ's rules stays a name error.
    EXPECT_EQ(OnThread([&](MQHCONN* p) { return ConnX("other(1)", &cno, p); }, &h),
              Failed(MQRC_Q_MGR_NAME_ERROR));

    setenv("MQSERVER", (std::string("CH/TCP/") + kDeadServer).c_str(), 1);
    EXPECT_EQ(OnThread([&](MQHCONN* p) { return Conn("QM", p); }),
              Failed(MQRC_Q_MGR_NOT_AVAILABLE));
}

// A bare host in a client channel names a server at the default port, as it does in MQSERVER:
// both answer alike, and neither reaches this machine's queue manager (the default port of
// the loopback address serves no queue manager here). Only the driver's form, the
// queue-manager name repeated, stays local.
TEST_F(Connect, BareHostInAChannelIsAServerAsInMqServer) {
    struct Case {
        const char* qmgr;
        const char* connection_name;
    };
    const Case cases[] = {
        {"QM", "127.0.0.1"},
        {"QM", "localhost"},
        {"", "127.0.0.1"},
        {"MONITOR_QM", "localhost"},
    };
    for (const Case& c : cases) {
        MQCD cd = ClientChannel(c.connection_name);
        MQCNO cno = OptionsWith(&cd);
        MQHCONN h = 0;
        const Rc channel = OnThread([&](MQHCONN* p) { return ConnX(c.qmgr, &cno, p); }, &h);
        EXPECT_EQ(channel.cc, MQCC_FAILED) << c.connection_name;
        EXPECT_EQ(h, MQHC_UNUSABLE_HCONN) << c.connection_name;

        setenv("MQSERVER", (std::string("CH/TCP/") + c.connection_name).c_str(), 1);
        EXPECT_EQ(OnThread([&](MQHCONN* p) { return Conn(c.qmgr, p); }), channel)
            << c.connection_name;
        unsetenv("MQSERVER");
    }
}

// A connection-name list, in the channel definition or in MQSERVER: none of its addresses
// answers (2538), or it is malformed (2059 for a channel definition in error, 2058 for an
// MQSERVER that cannot be read). Port 1 and 2 of the loopback address have no listener.
TEST_F(Connect, ConnectionNameListsThatCannotBeUsed) {
    struct Case {
        const char* what;
        std::string connection_name;
        MQLONG channel_reason;   // in the MQCD
        MQLONG mqserver_reason;  // in MQSERVER's address
    };
    const std::string too_long = "127.0.0.1(1)," + std::string(250, 'h') + "(2)";
    const Case cases[] = {
        {"no address answers", "127.0.0.1(1),127.0.0.1(2)", MQRC_HOST_NOT_AVAILABLE,
         MQRC_HOST_NOT_AVAILABLE},
        {"blanks around entries", " 127.0.0.1(1) , 127.0.0.1 (2) ", MQRC_HOST_NOT_AVAILABLE,
         MQRC_HOST_NOT_AVAILABLE},
        {"empty entry", "127.0.0.1(1),,127.0.0.1(2)", MQRC_Q_MGR_NOT_AVAILABLE, MQRC_Q_MGR_NAME_ERROR},
        {"trailing comma", "127.0.0.1(1),", MQRC_Q_MGR_NOT_AVAILABLE, MQRC_Q_MGR_NAME_ERROR},
        {"port out of range", "127.0.0.1(1),127.0.0.1(65536)", MQRC_Q_MGR_NOT_AVAILABLE,
         MQRC_Q_MGR_NAME_ERROR},
        {"unclosed parenthesis", "127.0.0.1(1,127.0.0.1(2)", MQRC_Q_MGR_NOT_AVAILABLE,
         MQRC_Q_MGR_NAME_ERROR},
        {"blank inside a host", "127.0.0.1(1),bad host(2)", MQRC_Q_MGR_NOT_AVAILABLE,
         MQRC_Q_MGR_NAME_ERROR},
        // One address that cannot be read: never a local store.
        {"host:port", "127.0.0.1:5432", MQRC_Q_MGR_NOT_AVAILABLE, MQRC_Q_MGR_NAME_ERROR},
        {"one unclosed parenthesis", "127.0.0.1(5432", MQRC_Q_MGR_NOT_AVAILABLE,
         MQRC_Q_MGR_NAME_ERROR},
        {"a connection string", "host=127.0.0.1 port=5432", MQRC_Q_MGR_NOT_AVAILABLE,
         MQRC_Q_MGR_NAME_ERROR},
    };
    for (const Case& c : cases) {
        MQCD cd = ClientChannel(c.connection_name);
        MQCNO cno = OptionsWith(&cd);
        MQHCONN h = 0;
        EXPECT_EQ(OnThread([&](MQHCONN* p) { return ConnX("QM", &cno, p); }, &h), Failed(c.channel_reason))
            << c.what;
        EXPECT_EQ(h, MQHC_UNUSABLE_HCONN) << c.what;

        setenv("MQSERVER", ("CH/TCP/" + c.connection_name).c_str(), 1);
        EXPECT_EQ(OnThread([](MQHCONN* p) { return Conn("QM", p); }), Failed(c.mqserver_reason)) << c.what;
        unsetenv("MQSERVER");
    }
    // MQSERVER's address holds at most what a channel definition's ConnectionName holds.
    setenv("MQSERVER", ("CH/TCP/" + too_long).c_str(), 1);
    EXPECT_EQ(OnThread([](MQHCONN* p) { return Conn("QM", p); }), Failed(MQRC_Q_MGR_NAME_ERROR));
}

// Three connects in one process, each after a change to the variable. If the first value were
// remembered, the last connect would fail with a name error too.
TEST_F(Connect, MqServerIsReadOnEveryConnect) {
    setenv("MQSERVER", "no slashes", 1);
    EXPECT_EQ(OnThread([](MQHCONN* p) { return Conn("QM", p); }), Failed(MQRC_Q_MGR_NAME_ERROR));
    setenv("MQSERVER", "CH/FOO/host(1)", 1);
    EXPECT_EQ(OnThread([](MQHCONN* p) { return Conn("QM", p); }), Failed(MQRC_Q_MGR_NAME_ERROR))
        << "unknown transport";
    unsetenv("MQSERVER");
    EXPECT_EQ(OnThread([](MQHCONN* p) { return Conn("QM", p); }), kOk);
}

// The two targets have opposite outcomes: the channel names a local queue manager, MQSERVER a
// remote host. Success therefore shows that the channel was followed.
TEST_F(Connect, ChannelDefinitionBeatsMqServer) {
    setenv("MQSERVER", "CH/TCP/nowhere(1)", 1);
    MQCD cd = ClientChannel("QM");
    MQCNO cno = MQCNO_DEFAULT;
    cno.Version = MQCNO_VERSION_2;
    cno.ClientConnPtr = &cd;
    EXPECT_EQ(OnThread([&](MQHCONN* p) { return ConnX("QM", &cno, p); }), kOk);
}

TEST_F(Connect, ConnectOptionsErrors) {
    // The dead server makes it visible whether the channel was used: a row that ignores it
    // connects locally and gives kOk, one that followed it would give 2059.
    MQCD remote = ClientChannel(kDeadServer);
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture; everything they change
        // comes in as an argument. The channel is a pointer because rows store it in
        // ClientConnPtr.
        void (*edit)(MQCNO&, MQCD*);
        Rc expected;
    };
    const Case cases[] = {
        {"bad StrucId", [](MQCNO& c, MQCD*) { c.StrucId[0] = 'X'; }, Failed(MQRC_CNO_ERROR)},
        {"version 0", [](MQCNO& c, MQCD*) { c.Version = 0; }, Failed(MQRC_CNO_ERROR)},
        {"unknown option", [](MQCNO& c, MQCD*) { c.Options = 0x40000000; },
         Failed(MQRC_OPTIONS_ERROR)},
        {"local and client binding",
         [](MQCNO& c, MQCD*) { c.Options = MQCNO_LOCAL_BINDING | MQCNO_CLIENT_BINDING; },
         Failed(MQRC_OPTIONS_ERROR)},
        {"pointer and offset",
         [](MQCNO& c, MQCD* cd) {
             c.Version = 2;
             c.ClientConnPtr = cd;
             // No MQCD lies at this offset. The row relies on the pair being refused before the
             // offset is followed.
             c.ClientConnOffset = 64;
         },
         Failed(MQRC_CLIENT_CONN_ERROR)},
        {"version 1 ignores the channel",
         [](MQCNO& c, MQCD* cd) { c.ClientConnPtr = cd; }, kOk},
        {"local binding ignores the channel",
         [](MQCNO& c, MQCD* cd) {
             // Version 2 makes the channel fields count, so that only the local binding can be the
             // reason for ignoring them.
             c.Version = 2;
             c.ClientConnPtr = cd;
             c.Options = MQCNO_LOCAL_BINDING;
         },
         kOk},
        {"channel version 0",
         [](MQCNO& c, MQCD* cd) {
             c.Version = 2;
             c.ClientConnPtr = cd;
             cd->Version = 0;
         },
         Failed(MQRC_CD_ERROR)},
    };
    for (const Case& c : cases) {
        // A fresh copy per row, since an edit may write through the pointer, as "channel version
        // 0" does.
        MQCD cd = remote;
        MQCNO cno = MQCNO_DEFAULT;
        c.edit(cno, &cd);
        EXPECT_EQ(OnThread([&](MQHCONN* p) { return ConnX("QM", &cno, p); }), c.expected)
            << c.what;
    }
}

TEST_F(Connect, ChannelReachedThroughAnOffset) {
    // The offset is counted from the start of the MQCNO. With cno as the first member, the block
    // and the MQCNO have the same address, so the distance from the block to cd is that offset.
    struct Block {
        MQCNO cno;
        MQCD cd;
    } block{MQCNO_DEFAULT, ClientChannel(kDeadServer)};
    block.cno.Version = MQCNO_VERSION_2;
    // ClientConnPtr keeps its null default: setting both pointer and offset is an error of its
    // own.
    block.cno.ClientConnOffset =
        static_cast<MQLONG>(reinterpret_cast<char*>(&block.cd) - reinterpret_cast<char*>(&block));
    EXPECT_EQ(OnThread([&](MQHCONN* p) { return ConnX("QM", &block.cno, p); }),
              Failed(MQRC_Q_MGR_NOT_AVAILABLE))
        << "the host(port) channel behind the offset was used";
}

TEST_F(Connect, QueueManagerNames) {
    struct Case {
        std::string name;
        Rc expected;
    };
    const Case cases[] = {
        {"MONITOR_QM", kOk},
        {"", kOk},
        {"QM.WITH/ALL_%", kOk},
        {"BAD NAME", Failed(MQRC_Q_MGR_NAME_ERROR)},
        {"*QM", Failed(MQRC_Q_MGR_NAME_ERROR)},
        {"BAD;", Failed(MQRC_Q_MGR_NAME_ERROR)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OnThread([&](MQHCONN* p) { return Conn(c.name, p); }), c.expected) << c.name;
    }
    Rc r;
    MQHCONN h = 0;
    // Called directly to pass a null name, which a string argument cannot express. It fails, so
    // there is nothing to disconnect.
    MQCONN(nullptr, &h, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_Q_MGR_NAME_ERROR));
}

TEST_F(Connect, BlankNameReachesTheDefaultQueueManager) {
    MQHCONN h = 0;
    ASSERT_EQ(Conn("", &h), kOk);
    MQHOBJ o = 0;
    ASSERT_EQ(Open(h, "DEFAULT.Q", MQOO_OUTPUT, &o), kOk);
    ASSERT_EQ(PutMsg(h, o, "x"), kOk);
    // Looks the queue up by the queue manager's name rather than through h, which shows that the
    // blank name led to MONITOR_QM.
    EXPECT_EQ(zotmq::testing::QueueDepth("MONITOR_QM", "DEFAULT.Q"), 1);
    Disc(&h);
}

TEST_F(Connect, QueueManagersOfOneProcessShareTheirQueuesByName) {
    MQHCONN a = 0;
    ASSERT_EQ(Conn("QMA", &a), kOk);
    MQHOBJ o = 0;
    ASSERT_EQ(Open(a, "SHARED.Q", MQOO_OUTPUT, &o), kOk);
    ASSERT_EQ(PutMsg(a, o, "to-a"), kOk);
    Got got;
    Got other;
    // The second connection to QMA needs its own thread, since this one already holds a connection
    // to it. The results are read after join().
    std::thread([&] {
        MQHCONN b = 0;
        ASSERT_EQ(Conn("QMA", &b), kOk);
        MQHOBJ in = 0;
        ASSERT_EQ(Open(b, "SHARED.Q", MQOO_INPUT_SHARED, &in), kOk);
        got = GetMsg(b, in);
        Disc(&b);
        MQHCONN c = 0;
        ASSERT_EQ(Conn("QMB", &c), kOk);
        ASSERT_EQ(Open(c, "SHARED.Q", MQOO_INPUT_SHARED, &in), kOk);
        other = GetMsg(c, in);
        Disc(&c);
    }).join();
    EXPECT_EQ(got.data, "to-a");
    EXPECT_EQ(other.rc, Failed(MQRC_NO_MSG_AVAILABLE)) << "another queue manager's queue";
    Disc(&a);
}

TEST_F(Connect, SharedHandleBlockAndNoBlock) {
    MQCNO cno = MQCNO_DEFAULT;
    // Lets threads other than the connecting one use the handle, and has a call that meets another
    // in progress fail at once instead of waiting for it.
    cno.Options = MQCNO_HANDLE_SHARE_NO_BLOCK;
    MQHCONN h = 0;
    ASSERT_EQ(ConnX("QM", &cno, &h), kOk);
    MQHOBJ o = 0;
    ASSERT_EQ(Open(h, "NB.Q", MQOO_INPUT_SHARED | MQOO_OUTPUT, &o), kOk);
    // A get waits on one thread; a call from another thread meanwhile is refused.
    Got waiting;
    std::thread t([&] { waiting = GetMsg(h, o, "", 5000); });
    // Without this the put could run before the get has begun, and would then succeed.
    ASSERT_TRUE(zotmq::testing::AwaitWaitingGets(1, std::chrono::seconds(10)));
    Rc busy = PutMsg(h, o, "x");
    EXPECT_EQ(busy, Failed(MQRC_CALL_IN_PROGRESS));
    // Ends the get before its 5 seconds are over; its result is read only once the thread has
    // joined.
    zotmq::testing::BreakConnection(h);
    t.join();
    EXPECT_EQ(waiting.rc, Failed(MQRC_CONNECTION_BROKEN));
}


// A data directory the store refuses (here: one everyone may write to, in a directory everyone
// may write to, as another user could leave in /tmp) makes the connect fail as an unavailable
// queue manager, and standard error says why, once.
TEST_F(Connect, RefusedDataDirectoryIs2059WithTheReasonOnStandardError) {
    namespace fs = std::filesystem;
    std::string top = (fs::temp_directory_path() / "zotmq-connect-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so top holds the real path from here on.
    ASSERT_NE(mkdtemp(top.data()), nullptr);
    ASSERT_EQ(chmod(top.c_str(), 01777), 0);
    const std::string data = top + "/zotmq-planted";
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, chmod's is not; only this makes the directory writable
    // by everyone for certain.
    ASSERT_EQ(chmod(data.c_str(), 0777), 0);
    setenv("ZOTMQ_DATA", data.c_str(), 1);
    ::testing::internal::CaptureStderr();
    const Rc first = OnThread([](MQHCONN* h) { return Conn("PLANTEDQM", h); });
    // The same cause a second time: it must fail in the same way but add nothing to the captured
    // text.
    const Rc second = OnThread([](MQHCONN* h) { return Conn("PLANTEDQM", h); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, Failed(MQRC_Q_MGR_NOT_AVAILABLE));
    EXPECT_EQ(second, Failed(MQRC_Q_MGR_NOT_AVAILABLE));
    EXPECT_NE(err.find("PLANTEDQM"), std::string::npos) << err;
    EXPECT_NE(err.find(data), std::string::npos) << err;
    EXPECT_NE(err.find("other users may write"), std::string::npos) << err;
    // The first newline is also the last character, so there is exactly one line. Empty text would
    // satisfy this too, as npos equals size() - 1 when the size is 0; the searches above rule that
    // out.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line for the same cause: " << err;
    EXPECT_TRUE(fs::is_empty(data)) << "nothing was created in it";
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(top, ec);
}

// What libmqm says by itself, caught through the host's sink for as long as it lives.
class SaidLines {
public:
    SaidLines() {
        previous_ = admin::SetDiagnosticSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(line);
        });
    }
    ~SaidLines() { admin::SetDiagnosticSink(previous_); }
    SaidLines(const SaidLines&) = delete;
    SaidLines& operator=(const SaidLines&) = delete;
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }

private:
    admin::DiagnosticSink previous_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// A setting that cannot be read stops every connect, local or remote, with 2059 and one line
// on the diagnostics sink naming it (once, however often a host retries); mended, the next
// connect works. Nothing of it reaches standard error while a host has a sink.
TEST_F(Connect, ASettingThatCannotBeReadRefusesConnectsWith2059) {
    struct Case {
        const char* name;
        const char* value;
        const char* takes;
    };
    const Case cases[] = {
        {"ZOTMQ_STRICT", "yes", "it takes 1 ("},
        {"ZOTMQ_STRICT", "true", "it takes 1 ("},
        {"ZOTMQ_PG_POLL_MS", "abc", "whole number of milliseconds"},
        {"ZOTMQ_PG_RECOVER_MS", "0", "whole number of milliseconds"},
        {"ZOTMQ_PG_SCHEMA", "automatic", "auto ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        SaidLines said;
        ::testing::internal::CaptureStderr();
        setenv(c.name, c.value, 1);
        const Rc local = OnThread([](MQHCONN* p) { return Conn("", p); });
        const Rc again = OnThread([](MQHCONN* p) { return Conn("", p); });
        setenv("MQSERVER", (std::string("ZOT.SVRCONN/TCP/") + kDeadServer).c_str(), 1);
        const Rc remote = OnThread([](MQHCONN* p) { return Conn("", p); });
        unsetenv("MQSERVER");
        unsetenv(c.name);
        const Rc mended = OnThread([](MQHCONN* p) { return Conn("", p); });
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(local, Failed(MQRC_Q_MGR_NOT_AVAILABLE));
        EXPECT_EQ(again, Failed(MQRC_Q_MGR_NOT_AVAILABLE));
        EXPECT_EQ(remote, Failed(MQRC_Q_MGR_NOT_AVAILABLE)) << "before any server is tried";
        EXPECT_EQ(mended, kOk);
        const std::vector<std::string> lines = said.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(std::string("libmqm: ") + c.name + "=" + c.value + " is refused: ", 0),
                  0u) << lines[0];
        EXPECT_NE(lines[0].find(c.takes), std::string::npos) << lines[0];
    }
}

// ZOTMQ_STRICT is read at each open; set unreadable after the connect, it defines nothing (an
// undefined queue is 2085) and says why once.
TEST_F(Connect, AStrictSettingThatCannotBeReadDefinesNoQueue) {
    SaidLines said;
    MQHCONN h = 0;
    ASSERT_EQ(Conn("", &h), kOk);
    setenv("ZOTMQ_STRICT", "on", 1);
    MQHOBJ o = 0;
    const Rc undefined = Open(h, "CONNECT.NEVER.DEFINED", MQOO_OUTPUT, &o);
    const Rc twice = Open(h, "CONNECT.NEVER.DEFINED", MQOO_OUTPUT, &o);
    unsetenv("ZOTMQ_STRICT");
    EXPECT_EQ(undefined, Failed(MQRC_UNKNOWN_OBJECT_NAME));
    EXPECT_EQ(twice, Failed(MQRC_UNKNOWN_OBJECT_NAME));
    EXPECT_EQ(zotmq::testing::QueueDepth("MONITOR_QM", "CONNECT.NEVER.DEFINED"), -1);
    ASSERT_EQ(said.Lines().size(), 1u);
    EXPECT_NE(said.Lines()[0].find("ZOTMQ_STRICT=on is refused"), std::string::npos);
    EXPECT_EQ(Disc(&h), kOk);
}

// A queue manager that was never created is 2058, and the line says so in the library's own
// words: it names no host tool.
TEST_F(Connect, NeverCreatedQueueManagerIs2058WithALineInTheLibrarysOwnWords) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "zotmq-connect-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    setenv("ZOTMQ_DATA", dir.c_str(), 1);
    SaidLines said;
    EXPECT_EQ(OnThread([](MQHCONN* p) { return Conn("NEVER.MADE", p); }),
              Failed(MQRC_Q_MGR_NAME_ERROR));
    const std::vector<std::string> lines = said.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("libmqm: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("NEVER.MADE"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("created by an administrator"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("zotcom"), std::string::npos) << lines[0];
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zotmq::test

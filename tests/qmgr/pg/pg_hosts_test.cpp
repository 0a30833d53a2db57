// Hosts as hosts: the PostgreSQL server and two hosts each in a network namespace of the test's
// own (veth pairs on a bridge in the server's namespace, private addresses the test assigns),
// each host with its own ZOTCOM_HOSTNAME, and zotcom on one host sending to a listener on the
// other. Traffic flows only between the test's namespaces. Needs root and `ip netns`; skips
// (saying why) where the machine does not allow it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "qmgr/store.h"
#include "tests/qmgr/pg/pg_env.h"
#include "tests/qmgr/pg/pg_process.h"

namespace zotmq {
namespace {

using namespace std::chrono_literals;
using pgtest::Child;
using pgtest::RunScript;

// zotcom, where the build has it (it needs CLI11); the test skips without it.
#ifdef ZOT_ZOTCOM
constexpr const char* kZotcom = ZOT_ZOTCOM;
#else
constexpr const char* kZotcom = nullptr;
#endif
#ifdef ZOT_PG_DRV_PEER
constexpr const char* kDrvPeer = ZOT_PG_DRV_PEER;
#else
constexpr const char* kDrvPeer = nullptr;
#endif

std::string FindIp() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
    std::map<std::string, std::string> vars;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("export ", 0) != 0) continue;
        auto eq = line.find('=');
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
        vars[line.substr(7, eq - 7)] = value;
    }
    return vars;
}

// Namespaces of the test's own: S, the server's, with a bridge at <subnet>.1, and one per host,
// host i at <subnet>.<i + 2>, each linked to the bridge by a veth pair.
class Namespaces {
public:
    Namespaces(std::string ip, const std::string& prefix, std::string subnet, int hosts)
        : ip_(std::move(ip)), id_(std::to_string(::getpid() % 100000)), subnet_(std::move(subnet)) {
        s_ = prefix + "s" + id_;
        for (int i = 0; i < hosts; ++i) hosts_.push_back(prefix + "h" + std::to_string(i) + "_" + id_);
    }
    ~Namespaces() {
        if (!made_) return;
        for (const std::string& n : hosts_) RunScript(ip_ + " netns del " + n + " 2>/dev/null");
        RunScript(ip_ + " netns del " + s_ + " 2>/dev/null");
    }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // False (and *why) when the machine does not let us make them.
    bool Make(std::string* why) {
        if (RunScript(ip_ + " netns add " + s_ + " 2>/dev/null") != 0) {
            *why = "cannot create network namespaces here (ip netns add failed)";
            return false;
        }
        made_ = true;
        std::vector<std::string> cmds = {
            ip_ + " -n " + s_ + " link set lo up",
            ip_ + " -n " + s_ + " link add br0 type bridge",
            ip_ + " -n " + s_ + " addr add " + server_address() + "/24 dev br0",
            ip_ + " -n " + s_ + " link set br0 up",
        };
        for (size_t i = 0; i < hosts_.size(); ++i) {
            const std::string& h = hosts_[i];
            // Each veth pair is made inside the server's namespace and one end moved to the
            // host's, so nothing ever appears in the machine's own namespace.
            const std::string veth = "zv" + std::to_string(i) + "_" + id_;
            for (const std::string& c : {
                     ip_ + " netns add " + h,
                     ip_ + " -n " + h + " link set lo up",
                     ip_ + " -n " + s_ + " link add " + veth + " type veth peer name eth0 netns " + h,
                     ip_ + " -n " + s_ + " link set " + veth + " master br0 up",
                     ip_ + " -n " + h + " addr add " + host_address(i) + "/24 dev eth0",
                     ip_ + " -n " + h + " link set eth0 up",
                 }) {
                cmds.push_back(c);
            }
        }
        for (const std::string& c : cmds) {
            if (RunScript(c) != 0) {
                *why = "setting up the namespaces failed at: " + c;
                return false;
            }
        }
        return true;
    }
    const std::string& server() const { return s_; }
    std::string server_address() const { return subnet_ + ".1"; }
    const std::string& host(size_t i) const { return hosts_[i]; }
    std::string host_address(size_t i) const { return subnet_ + "." + std::to_string(i + 2); }

private:
    std::string ip_, id_, subnet_, s_;
    std::vector<std::string> hosts_;
    bool made_ = false;
};

// A PostgreSQL server of the test's own in the namespace `netns`, listening on `address`;
// stopped, and its folder removed, at the end.
class NamespacedServer {
public:
    NamespacedServer(const std::string& netns, const std::string& address, const char* prefix)
        : dir_(pgtest::MakeTempDir(prefix)) {
        if (dir_.empty()) return;
        env_ = "ZOT_PG_STATE='" + dir_ + "/state' ZOT_PG_NETNS=" + netns;
        ok_ = RunScript(env_ + " ZOT_PG_LISTEN=" + address + " " ZOT_SOURCE_DIR "/scripts/pg-start.sh >/dev/null") == 0;
        if (ok_) vars_ = ReadEnvFile(dir_ + "/state/env");
    }
    ~NamespacedServer() {
        if (dir_.empty()) return;
        RunScript(env_ + " " ZOT_SOURCE_DIR "/scripts/pg-stop.sh");
        RunScript("rm -rf '" + dir_ + "'");
    }
    NamespacedServer(const NamespacedServer&) = delete;
    NamespacedServer& operator=(const NamespacedServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    std::map<std::string, std::string>& vars() { return vars_; }

    // `program` run in namespace `netns` as host `hostname`, given the server's address and
    // libpq's settings.
    std::vector<std::string> HostCommand(const std::string& ip, const std::string& netns, const std::string& hostname,
                                         const std::string& program, const std::string& trace = "off") {
        std::vector<std::string> argv = {ip, "netns", "exec", netns, "env", "ZOTCOM_HOSTNAME=" + hostname,
                                         "MQSERVER=" + vars_["ZOT_PG_MQSERVER"], "ZOTCOM_TRACE=" + trace,
                                         "ZOTMQ_STRICT=0"};
        for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSFILE", "PGSSLMODE"})
            argv.push_back(std::string(v) + "=" + vars_[v]);
        argv.push_back(program);
        return argv;
    }

private:
    std::string dir_, env_;
    bool ok_ = false;
    std::map<std::string, std::string> vars_;
};

TEST(PgHosts, ZotcomOnOneHostSendsToAListenerOnAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (skipped: not root)";
    if (!pgtest::HaveServerBinaries()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
    if (kZotcom == nullptr) GTEST_SKIP() << "zotcom is not built";
    const std::string zotcom = kZotcom;
    const std::string ip = FindIp();
    if (ip.empty()) GTEST_SKIP() << "the ip command (iproute2) is not installed";
    Namespaces ns(ip, "zp", "10.231.7", 2);
    std::string why;
    if (!ns.Make(&why)) GTEST_SKIP() << why;

    NamespacedServer server(ns.server(), ns.server_address(), "zotpghosts");
    ASSERT_TRUE(server.ok()) << "the server did not start in its namespace";
    const std::string dir = server.dir();
    auto& vars = server.vars();
    ASSERT_EQ(vars["PGHOST"], "10.231.7.1");
    auto host_cmd = [&](const std::string& netns, const std::string& hostname) {
        return server.HostCommand(ip, netns, hostname, zotcom);
    };

    // The server is not reachable from the machine's own namespace: the hosts really go through
    // their links.
    {
        std::string err;
        bool lost = false;
        EXPECT_FALSE(pg::Conn::Open("10.231.7.1", std::stoi(vars["PGPORT"]), 2, &err, &lost));
    }

    const std::string inbox = dir + "/alice-inbox";
    auto listen = host_cmd(ns.host(0), "ALICE");
    for (const char* a : {"listen", "--queue", "HOSTS.Q", "--count", "1", "--out"}) listen.push_back(a);
    listen.push_back(inbox);
    Child listener(listen, dir + "/listener.out");
    ASSERT_TRUE(listener.started());

    const std::string payload = dir + "/payload";
    std::ofstream(payload) << "hello Alice, this is Bob on another host\n";
    auto send = host_cmd(ns.host(1), "BOB");
    for (const char* a : {"send", "--queue", "HOSTS.Q", "--to", "ALICE"}) send.push_back(a);
    send.push_back(payload);
    Child sender(send, dir + "/sender.out");
    EXPECT_EQ(sender.Wait(60s), 0) << ReadFile(dir + "/sender.out");

    EXPECT_EQ(listener.Wait(60s), 0) << ReadFile(dir + "/listener.out");
    EXPECT_EQ(ReadFile(inbox + "/msg-000001"), ReadFile(payload));

    // And the other way round, with a receive that takes only what is addressed to its host.
    std::ofstream(payload) << "and back to Bob\n";
    auto reply = host_cmd(ns.host(0), "ALICE");
    for (const char* a : {"send", "--queue", "HOSTS.Q", "--to", "BOB"}) reply.push_back(a);
    reply.push_back(payload);
    Child replier(reply, dir + "/reply.out");
    EXPECT_EQ(replier.Wait(60s), 0) << ReadFile(dir + "/reply.out");
    auto receive = host_cmd(ns.host(1), "BOB");
    for (const char* a : {"receive", "--queue", "HOSTS.Q", "--wait", "20000", "--count", "1"}) receive.push_back(a);
    Child receiver(receive, dir + "/receive.out");
    EXPECT_EQ(receiver.Wait(60s), 0);
    EXPECT_EQ(ReadFile(dir + "/receive.out"), "and back to Bob\n");
}

// Sixteen hosts, each in a namespace of its own, each sending to every other through the server
// and taking what is addressed to it with the driver's listener: nothing goes astray, nothing
// is missing, and the throughput and any error are counted and printed.
TEST(PgHosts, SixteenHostsEachSendToEveryOther) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (skipped: not root)";
    if (!pgtest::HaveServerBinaries()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
    if (kDrvPeer == nullptr) GTEST_SKIP() << "the driver peer is not built";
    const std::string ip = FindIp();
    if (ip.empty()) GTEST_SKIP() << "the ip command (iproute2) is not installed";
    constexpr int kHosts = 16;
    constexpr int kEach = 20;  // messages from every host to every other
    Namespaces ns(ip, "zm", "10.231.9", kHosts);
    std::string why;
    if (!ns.Make(&why)) GTEST_SKIP() << why;
    NamespacedServer server(ns.server(), ns.server_address(), "zotpgmesh");
    ASSERT_TRUE(server.ok()) << "the server did not start in its namespace";

    std::vector<std::string> names;
    for (int i = 0; i < kHosts; ++i) names.push_back("HOST" + std::to_string(i));
    std::vector<std::unique_ptr<Child>> hosts;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kHosts; ++i) {
        auto argv = server.HostCommand(ip, ns.host(static_cast<size_t>(i)), names[static_cast<size_t>(i)], kDrvPeer,
                                       server.dir() + "/" + names[static_cast<size_t>(i)] + ".trace");
        for (const std::string& a : {std::string("mesh"), std::string("MESH.Q"), std::to_string(kEach)}) argv.push_back(a);
        argv.insert(argv.end(), names.begin(), names.end());
        hosts.push_back(std::make_unique<Child>(argv, server.dir() + "/" + names[static_cast<size_t>(i)] + ".out"));
        ASSERT_TRUE(hosts.back()->started());
    }
    long sent = 0, errors = 0, got = 0, slowest_ms = 0;
    for (int i = 0; i < kHosts; ++i) {
        EXPECT_EQ(hosts[static_cast<size_t>(i)]->Wait(std::chrono::seconds(240)), 0) << names[static_cast<size_t>(i)];
        const auto lines = hosts[static_cast<size_t>(i)]->Lines();
        ASSERT_EQ(lines.size(), 1u) << names[static_cast<size_t>(i)] << " printed no summary";
        long s = 0, e = 0, g = 0, x = 0;
        long long ms = 0;
        ASSERT_EQ(std::sscanf(lines[0].c_str(), "mesh sent %ld errors %ld got %ld expected %ld ms %lld", &s, &e, &g,
                              &x, &ms),
                  5)
            << lines[0];
        EXPECT_EQ(s, x) << names[static_cast<size_t>(i)] << ": " << lines[0];
        EXPECT_EQ(g, x) << names[static_cast<size_t>(i)] << ": " << lines[0];
        EXPECT_EQ(e, 0) << names[static_cast<size_t>(i)] << ": " << lines[0];
        sent += s;
        errors += e;
        got += g;
        slowest_ms = std::max(slowest_ms, static_cast<long>(ms));
    }
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(sent, static_cast<long>(kHosts) * (kHosts - 1) * kEach);
    std::cout << "[ 16 hosts ] " << sent << " persistent messages sent, " << got << " received, " << errors
              << " errors; slowest host " << slowest_ms << " ms from first send to last take; "
              << (slowest_ms > 0 ? sent * 1000 / slowest_ms : 0) << " messages/s through the server ("
              << wall.count() << " ms with process start)\n";
}

// Runs `work` on a thread that has entered the network namespace `netns`: the sockets it makes
// stay there, whichever thread uses them later. False when the namespace cannot be entered.
bool InNamespace(const std::string& netns, const std::function<void()>& work) {
    bool entered = false;
    std::thread t([&] {
        const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (entered) work();
    });
    t.join();
    return entered;
}

std::string FindNft() {
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

// A host whose network is cut silently (every packet in and out dropped, so no reset ever
// comes) while it holds a message got under syncpoint: the server notices within about 20 s
// (the keepalives the store sets on the server's side of each session) and ends the backend,
// and a getter on another host, waiting at most 60 s, has the message back.
TEST(PgHosts, MessageHeldByAHostCutOffSilentlyIsBackWithinAMinute) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (skipped: not root)";
    if (!pgtest::HaveServerBinaries()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
    const std::string ip = FindIp();
    if (ip.empty()) GTEST_SKIP() << "the ip command (iproute2) is not installed";
    const std::string nft = FindNft();
    if (nft.empty()) GTEST_SKIP() << "nft (nftables) is not installed: scripts/ensure-deps.sh installs it";
    Namespaces ns(ip, "zk", "10.231.9", 2);
    std::string why;
    if (!ns.Make(&why)) GTEST_SKIP() << why;
    NamespacedServer server(ns.server(), ns.server_address(), "zotpgcut");
    ASSERT_TRUE(server.ok()) << "the server did not start in its namespace";
    auto& vars = server.vars();
    pgtest::ScopedEnv env;
    for (const char* v : {"PGUSER", "PGDATABASE", "PGPASSFILE", "PGSSLMODE"}) env.Set(v, vars[v]);
    const std::string host = vars["PGHOST"];
    const int port = std::stoi(vars["PGPORT"]);
    const Decide remove = [](const StoredMessage&) { return Disposition::Remove; };
    auto open = [&](std::unique_ptr<Session>* s) {
        Status st = Status::Error;
        std::string err;
        *s = OpenPgSession(host, port, "QM.CUT", &st, &err);
        EXPECT_EQ(st, Status::Ok) << err;
    };

    std::unique_ptr<Session> holder;
    ASSERT_TRUE(InNamespace(ns.host(0), [&] {
        open(&holder);
        if (!holder) return;
        ASSERT_EQ(holder->Define("CUT", {}), Status::Ok);
        StoredMessage m;
        m.msg_id[0] = 1;
        m.data = "held";
        m.descriptor = "d";
        ASSERT_EQ(holder->Put("CUT", m), Status::Ok);
        Match under_syncpoint;
        under_syncpoint.syncpoint = true;
        StoredMessage out;
        ASSERT_EQ(holder->Get("CUT", under_syncpoint, Clock::now(), remove, &out, nullptr), Status::Ok);
    }));
    ASSERT_TRUE(holder);
    const std::string in_host = ip + " netns exec " + ns.host(0) + " " + nft;
    ASSERT_EQ(RunScript(in_host + " add table inet zcut"), 0);
    ASSERT_EQ(RunScript(in_host + " \"add chain inet zcut in { type filter hook input priority 0; policy drop; }\""), 0);
    ASSERT_EQ(RunScript(in_host + " \"add chain inet zcut out { type filter hook output priority 0; policy drop; }\""), 0);
    const auto cut = Clock::now();

    Status st = Status::Error;
    StoredMessage got;
    ASSERT_TRUE(InNamespace(ns.host(1), [&] {
        std::unique_ptr<Session> getter;
        open(&getter);
        if (getter) st = getter->Get("CUT", {}, Clock::now() + 60s, remove, &got, nullptr);
    }));
    const auto back = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut);
    EXPECT_EQ(st, Status::Ok);
    EXPECT_EQ(got.data, "held");
    if (st == Status::Ok) std::cout << "[ cut ] the held message was back " << back.count() << " s after the cut\n";
    RunScript(in_host + " delete table inet zcut");
    holder.reset();
}

}  // namespace
}  // namespace zotmq

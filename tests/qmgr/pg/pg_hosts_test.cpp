// Hosts as hosts: the PostgreSQL server and two hosts each in a network namespace of the test's
// own (veth pairs on a bridge in the server's namespace, private addresses the test assigns),
// each host with its own ZOTCOM_HOSTNAME, and zotcom on one host sending to a listener on the
// other. Traffic flows only between the test's namespaces. Needs root and `ip netns`; skips
// (saying why) where the machine does not allow it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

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

// Three namespaces: S (server, with the bridge, 10.231.7.1), A (10.231.7.2), B (10.231.7.3).
class Namespaces {
public:
    explicit Namespaces(std::string ip) : ip_(std::move(ip)) {
        const std::string id = std::to_string(::getpid() % 100000);
        s_ = "zps" + id;
        a_ = "zpa" + id;
        b_ = "zpb" + id;
    }
    ~Namespaces() {
        for (const std::string& n : {s_, a_, b_}) RunScript(ip_ + " netns del " + n + " 2>/dev/null");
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
        const std::string id = s_.substr(3);
        const std::string cmds[] = {
            ip_ + " netns add " + a_,
            ip_ + " netns add " + b_,
            ip_ + " -n " + s_ + " link set lo up",
            ip_ + " -n " + a_ + " link set lo up",
            ip_ + " -n " + b_ + " link set lo up",
            ip_ + " -n " + s_ + " link add br0 type bridge",
            ip_ + " -n " + s_ + " addr add 10.231.7.1/24 dev br0",
            ip_ + " -n " + s_ + " link set br0 up",
            // Each veth pair is made inside the server's namespace and one end moved to the
            // host's, so nothing ever appears in the machine's own namespace.
            ip_ + " -n " + s_ + " link add zva" + id + " type veth peer name eth0 netns " + a_,
            ip_ + " -n " + s_ + " link set zva" + id + " master br0 up",
            ip_ + " -n " + a_ + " addr add 10.231.7.2/24 dev eth0",
            ip_ + " -n " + a_ + " link set eth0 up",
            ip_ + " -n " + s_ + " link add zvb" + id + " type veth peer name eth0 netns " + b_,
            ip_ + " -n " + s_ + " link set zvb" + id + " master br0 up",
            ip_ + " -n " + b_ + " addr add 10.231.7.3/24 dev eth0",
            ip_ + " -n " + b_ + " link set eth0 up",
        };
        for (const std::string& c : cmds) {
            if (RunScript(c) != 0) {
                *why = "setting up the namespaces failed at: " + c;
                return false;
            }
        }
        return true;
    }
    const std::string& server() const { return s_; }
    const std::string& host_a() const { return a_; }
    const std::string& host_b() const { return b_; }

private:
    std::string ip_, s_, a_, b_;
    bool made_ = false;
};

TEST(PgHosts, ZotcomOnOneHostSendsToAListenerOnAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (skipped: not root)";
    if (!pgtest::HaveServerBinaries()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
    if (kZotcom == nullptr) GTEST_SKIP() << "zotcom is not built";
    const std::string zotcom = kZotcom;
    const std::string ip = FindIp();
    if (ip.empty()) GTEST_SKIP() << "the ip command (iproute2) is not installed";
    Namespaces ns(ip);
    std::string why;
    if (!ns.Make(&why)) GTEST_SKIP() << why;

    const std::string dir = pgtest::MakeTempDir("zotpghosts");
    ASSERT_FALSE(dir.empty());
    const std::string state = dir + "/state";
    const std::string server_env = "ZOT_PG_STATE='" + state + "' ZOT_PG_NETNS=" + ns.server();
    ASSERT_EQ(RunScript(server_env + " ZOT_PG_LISTEN=10.231.7.1 " ZOT_SOURCE_DIR "/scripts/pg-start.sh >/dev/null"), 0)
        << "the server did not start in its namespace";
    struct Cleanup {
        std::string cmd, dir;
        ~Cleanup() {
            RunScript(cmd);
            RunScript("rm -rf '" + dir + "'");
        }
    } cleanup{server_env + " " ZOT_SOURCE_DIR "/scripts/pg-stop.sh", dir};

    auto vars = ReadEnvFile(state + "/env");
    ASSERT_EQ(vars["PGHOST"], "10.231.7.1");
    // What each host is given: the server's address and libpq's settings, its own name.
    auto host_cmd = [&](const std::string& netns, const std::string& hostname) {
        std::vector<std::string> argv = {ip, "netns", "exec", netns, "env", "ZOTCOM_HOSTNAME=" + hostname,
                                         "MQSERVER=" + vars["ZOT_PG_MQSERVER"], "ZOTCOM_TRACE=off"};
        for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSFILE", "PGSSLMODE"})
            argv.push_back(std::string(v) + "=" + vars[v]);
        argv.push_back(zotcom);
        return argv;
    };

    // The server is not reachable from the machine's own namespace: the hosts really go through
    // their links.
    {
        std::string err;
        bool lost = false;
        EXPECT_FALSE(pg::Conn::Open("10.231.7.1", std::stoi(vars["PGPORT"]), 2, &err, &lost));
    }

    const std::string inbox = dir + "/alice-inbox";
    auto listen = host_cmd(ns.host_a(), "ALICE");
    for (const char* a : {"listen", "--queue", "HOSTS.Q", "--count", "1", "--out"}) listen.push_back(a);
    listen.push_back(inbox);
    Child listener(listen, dir + "/listener.out");
    ASSERT_TRUE(listener.started());

    const std::string payload = dir + "/payload";
    std::ofstream(payload) << "hello Alice, this is Bob on another host\n";
    auto send = host_cmd(ns.host_b(), "BOB");
    for (const char* a : {"send", "--queue", "HOSTS.Q", "--to", "ALICE"}) send.push_back(a);
    send.push_back(payload);
    Child sender(send, dir + "/sender.out");
    EXPECT_EQ(sender.Wait(60s), 0) << ReadFile(dir + "/sender.out");

    EXPECT_EQ(listener.Wait(60s), 0) << ReadFile(dir + "/listener.out");
    EXPECT_EQ(ReadFile(inbox + "/msg-000001"), ReadFile(payload));

    // And the other way round, with a receive that takes only what is addressed to its host.
    std::ofstream(payload) << "and back to Bob\n";
    auto reply = host_cmd(ns.host_a(), "ALICE");
    for (const char* a : {"send", "--queue", "HOSTS.Q", "--to", "BOB"}) reply.push_back(a);
    reply.push_back(payload);
    Child replier(reply, dir + "/reply.out");
    EXPECT_EQ(replier.Wait(60s), 0) << ReadFile(dir + "/reply.out");
    auto receive = host_cmd(ns.host_b(), "BOB");
    for (const char* a : {"receive", "--queue", "HOSTS.Q", "--wait", "20000", "--count", "1"}) receive.push_back(a);
    Child receiver(receive, dir + "/receive.out");
    EXPECT_EQ(receiver.Wait(60s), 0);
    EXPECT_EQ(ReadFile(dir + "/receive.out"), "and back to Bob\n");
}

}  // namespace
}  // namespace zotmq

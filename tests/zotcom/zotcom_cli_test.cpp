// zotcom end to end: separate processes meeting in one machine-local queue manager (a fresh
// data directory per test), driven only through the command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/mqi.h"
#include "tests/support/payload.h"
#include "tests/support/wait_until.h"
#include "tests/zotcom/process.h"

namespace zotcom_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace fs = std::filesystem;

// Tests can share this name because each has its own data directory, or a queue manager of its own
// on the PostgreSQL server.
constexpr char kQueue[] = "ZOTCOM.TEST";

// The generator's sequence is set by the C++ standard, so one seed gives the same bytes on each
// run and a failure can be repeated. The bytes range over all 256 values, NUL and newline among
// them, which shows up code that treats a payload as text or stops at a terminator.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// A TCP port on the loopback interface that nothing listens on (bound, then released).
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zero initialisation, which asks the system to choose a free one;
    // getsockname then reads back which it was. Closing the socket without listening leaves a port
    // that refuses connections.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Gives each test a temporary directory and runs zotcom in it as separate processes, so that the
// only thing two commands share is the store. The methods named Check hold whole scenarios; they
// take extra environment and a queue-manager name, so that the same expectations run against the
// machine-local store and a PostgreSQL server. ZotOn adds the queue manager to a command, Zot adds
// the program path and base environment, and Run starts the process.
class ZotcomCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = (fs::temp_directory_path() / "zotcom-test-XXXXXX").string();
        // mkdtemp replaces the X characters inside base itself, so base holds the real name only
        // after this call.
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir_ = base;
        // Only the path is set; the directory is not made here. Tests that check what zotcom
        // creates, or that nothing was stored on this machine, depend on that.
        data_ = dir_ + "/data";
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the teardown and
        // failing a test that passed.
        fs::remove_all(dir_, ignored);
    }

    // The environment of a zotcom process running as host `host`.
    EnvChanges Env(const std::string& host, EnvChanges extra = {}) const {
        // Variables set to nullopt are taken out of what the child inherits, so a developer's own
        // MQSERVER, trace file or strict setting cannot change a result. With MQSERVER gone,
        // commands work on the store under data_.
        EnvChanges env = {{"ZOTMQ_DATA", data_},
                          {"ZOTCOM_HOSTNAME", host},
                          {"MQSERVER", std::nullopt},
                          {"ZOTCOM_TRACE", std::nullopt},
                          {"ZOTCOM_DEBUG", "off"},
                          {"ZOTCOM_BATCH", std::nullopt},
                          {"ZOTMQ_STRICT", std::nullopt}};
        // Extra entries go in last and win over the base. A test can give MQSERVER a value this
        // way, or remove a variable the base sets by passing nullopt.
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    }

    static std::vector<std::string> Args(std::vector<std::string> args) {
        args.insert(args.begin(), ZOTCOM_BIN);
        return args;
    }

    // The host matters to the result: receive takes messages addressed to ZOTCOM_HOSTNAME, so a
    // test sends as one host and receives as another by changing this argument. A command still
    // running after the timeout is killed and comes back with timed_out set and exit_code -1.
    Outcome Zot(std::vector<std::string> args, const std::string& host = "NODEA",
                const std::string& stdin_data = "", EnvChanges extra = {},
                milliseconds timeout = seconds(60)) {
        return zotcom_test::Run(Args(std::move(args)), Env(host, std::move(extra)), dir_, stdin_data,
                   timeout);
    }

    void DefineQueue(const std::string& queue = kQueue) {
        Outcome o = Zot({"qm", "define", "--queue", queue});
        // A failed ASSERT_ returns from this helper only, not from the test that called it, so the
        // test's next steps still run and report their own failures.
        ASSERT_EQ(o.exit_code, 0) << o.err;
    }

    std::string File(const std::string& name, const std::string& data) {
        std::string path = dir_ + "/" + name;
        WriteFile(path, data);
        return path;
    }

    // Room for two segments: the third put of a five-piece message fails, and the send backs
    // out the two that went, so it fails leaving nothing. Segments that can never complete come
    // from other programs now: two of them are listed by `qm incomplete`, with a command that
    // clears them, which does (the default --min-age would keep them for a minute).
    // `qm` empty: the default queue manager.
    void CheckFailedSendLeavesNothingAndOrphansAreCleared(const EnvChanges& env, const std::string& qm) {
        // --qm belongs to zotcom itself, not to a subcommand, so it goes in front of the other
        // arguments. The lambda takes its own copy of args, so the insertion does not reach the
        // caller.
        auto zot = [&](std::vector<std::string> args, const std::string& input = "") {
            if (!qm.empty()) args.insert(args.begin(), {"--qm", qm});
            return Zot(args, "NODEA", input, env);
        };
        if (!qm.empty()) {
            Outcome created = zot({"qm", "create"});
            ASSERT_EQ(created.exit_code, 0) << created.err;
        }
        Outcome defined = zot({"qm", "define", "--queue", kQueue, "--max-depth", "2"});
        ASSERT_EQ(defined.exit_code, 0) << defined.err;
        // 200000 bytes make four pieces of 50000 and an empty last one. With a depth of 2 the
        // third put meets a full queue, hence reason 2053 and status 6.
        Outcome sent = zot({"send", "--queue", kQueue, "--to", "NODEB"}, RandomBytes(200000, 5));
        EXPECT_EQ(sent.exit_code, 6);
        EXPECT_THAT(sent.err, HasSubstr("2053 (MQRC_Q_FULL)"));
        EXPECT_THAT(sent.err, Not(HasSubstr("can never complete")));
        Outcome none = zot({"qm", "incomplete", "--queue", kQueue, "--min-age", "0", "--json"});
        ASSERT_EQ(none.exit_code, 0) << none.err;
        // Zero segments here is the proof that the two pieces already put were backed out. Looking
        // with --min-age 0 matters, because fresh segments would otherwise be left out of the
        // listing.
        EXPECT_EQ(nlohmann::json::parse(none.out)["segments"], 0) << none.out;

        // The helper gets the queue manager as an argument and connects to it by name, so the
        // default one has to be spelled out. It puts 2 segments of 50000 bytes for NODEB and
        // leaves, which are the 100000 bytes expected below.
        Outcome orphans = zotcom_test::Run(
            {ZOTCOM_ORPHAN_SEGMENTS, qm.empty() ? "MONITOR_QM" : qm, kQueue, "NODEB", "2", "50000"},
            Env("NODEA", env), dir_);
        ASSERT_EQ(orphans.exit_code, 0) << orphans.err;
        Outcome listed = zot({"qm", "incomplete", "--queue", kQueue, "--min-age", "0"});
        // The command is cut from the program's own advice and run further down, so the test fails
        // if the printed advice does not work. Splitting at white space is enough only as long as
        // none of its words needs quoting, and everything after the marker must belong to the
        // command.
        const std::string marker = "remove them with: zotcom ";
        const size_t at = listed.out.find(marker);
        ASSERT_NE(at, std::string::npos) << listed.out;
        std::vector<std::string> command;
        std::istringstream words(listed.out.substr(at + marker.size()));
        for (std::string w; words >> w;) command.push_back(w);

        // One line per logical message, with its totals.
        Outcome shown = zot({"qm", "incomplete", "--queue", kQueue, "--min-age", "0"});
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        // MatchesRegex compares the whole output, not a part. The group id is 24 bytes, thus 48
        // hexadecimal digits, and the two segments of 50000 bytes appear as one row with 100000.
        EXPECT_THAT(shown.out, MatchesRegex("host +group +seq +segments +bytes +age s\n"
                                            "NODEB +[0-9A-F]{48} +1 +2 +100000 +[0-9]+\n"
                                            "1 logical message\\(s\\) that cannot complete on queue ZOTCOM.TEST, "
                                            "in 2 segment\\(s\\)\n"
                                            "remove them with: (.|\n)*"));
        Outcome json = zot({"qm", "incomplete", "--queue", kQueue, "--min-age", "0", "--json"});
        ASSERT_EQ(json.exit_code, 0) << json.err;
        nlohmann::json doc = nlohmann::json::parse(json.out);
        // The size is asserted first because the lines below index element 0.
        ASSERT_EQ(doc["messages"].size(), 1u) << json.out;
        EXPECT_EQ(doc["messages"][0]["host"], "NODEB");
        EXPECT_EQ(doc["messages"][0]["segments"], 2);
        EXPECT_EQ(doc["messages"][0]["bytes"], 100000);
        EXPECT_EQ(doc["messages"][0]["group_id"].get<std::string>().size(), 48u);
        EXPECT_GE(doc["messages"][0]["age_seconds"].get<int>(), 0);
        EXPECT_EQ(doc["segments"], 2);
        EXPECT_EQ(doc["queue_manager"], qm.empty() ? "MONITOR_QM" : qm);

        // Goes through Zot and not the lambda: the printed command already names the queue manager
        // when there is one, and the lambda would add --qm a second time.
        Outcome purged = Zot(command, "NODEA", "", env);
        ASSERT_EQ(purged.exit_code, 0) << purged.err;
        EXPECT_THAT(purged.out, HasSubstr("removed 2 segment(s)"));
        Outcome list = zot({"qm", "queues", "--json"});
        ASSERT_EQ(list.exit_code, 0) << list.err;
        nlohmann::json queues = nlohmann::json::parse(list.out)["queues"];
        auto it = std::find_if(queues.begin(), queues.end(),
                               [](const nlohmann::json& q) { return q["name"] == kQueue; });
        ASSERT_NE(it, queues.end()) << list.out;
        // Depth 0 shows that the purge removed the orphans and that the failed send before them
        // left nothing behind either.
        EXPECT_EQ((*it)["depth"], 0);
        if (!qm.empty()) {
            // With a named queue manager the advice must carry the name; without it the user would
            // clear the default queue manager instead.
            EXPECT_THAT(listed.out, HasSubstr("zotcom --qm " + qm + " qm incomplete"));
        }
    }

    // zotcom with `env` as extra environment, on queue manager `qm` (empty: the default one).
    Outcome ZotOn(const EnvChanges& env, const std::string& qm, std::vector<std::string> args,
                  const std::string& input = "", const std::string& host = "NODEA") {
        if (!qm.empty()) args.insert(args.begin(), {"--qm", qm});
        return Zot(std::move(args), host, input, env);
    }

    // A queue manager that was never created is refused by every command that is not
    // `qm create`, with 2058 (or the admin status) and the command that creates it, and
    // nothing is made for it; `qm create` makes it once, and `qm list` shows it.
    void CheckQueueManagersAreCreatedExplicitly(const EnvChanges& env, const std::string& qm) {
        // The default queue manager is made by its first use, so this scenario means something
        // only for a named one.
        ASSERT_FALSE(qm.empty());
        // Messaging commands fail when they connect, with status 5 and MQ's reason. Administration
        // and browse answer with status 8 and a sentence. Both kinds must still name the command
        // that creates the queue manager.
        struct Case {
            std::vector<std::string> args;
            int exit_code;
            const char* says;
        } cases[] = {
            {{"send", "--queue", kQueue, "--to", "NODEB"}, 5, "2058 (MQRC_Q_MGR_NAME_ERROR)"},
            {{"receive", "--queue", kQueue, "--wait", "0"}, 5, "2058 (MQRC_Q_MGR_NAME_ERROR)"},
            {{"qm", "queues"}, 8, "does not exist"},
            {{"qm", "define", "--queue", kQueue}, 8, "does not exist"},
            {{"browse", "--queue", kQueue}, 8, "does not exist"},
            {{"qm", "show", "--queue", kQueue}, 8, "does not exist"},
        };
        // Each case runs without and with ZOTMQ_STRICT, twelve runs in all, to show that the
        // refusal does not hang on that setting.
        EnvChanges strict = env;
        strict["ZOTMQ_STRICT"] = "1";
        for (const Case& c : cases) {
            // The cast gives both entries of the braced list the same pointer type, which the loop
            // needs to deduce one.
            for (const EnvChanges* e : {&env, const_cast<const EnvChanges*>(&strict)}) {
                Outcome o = ZotOn(*e, qm, c.args, "payload");
                EXPECT_EQ(o.exit_code, c.exit_code) << c.args[0] << ": " << o.err;
                EXPECT_THAT(o.err, HasSubstr(c.says)) << c.args[0];
                EXPECT_THAT(o.err, HasSubstr("zotcom --qm " + qm + " qm create")) << c.args[0];
                // The library's reason is part of zotcom's one line, not a line before it.
                EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
                EXPECT_EQ(o.err.rfind("zotcom: ", 0), 0u) << o.err;
            }
        }
        Outcome listed = ZotOn(env, "", {"qm", "list", "--json"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        nlohmann::json names = nlohmann::json::parse(listed.out)["queue_managers"];
        // After all the refused attempts the name must not be listed. Counting in the JSON array
        // compares whole names, so a longer name that contains this one does not match.
        EXPECT_EQ(std::count(names.begin(), names.end(), qm), 0) << listed.out;

        Outcome created = ZotOn(env, qm, {"qm", "create"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        EXPECT_THAT(created.out, HasSubstr("created queue manager " + qm));
        // A second create is an error, not a silent success, so a script learns that the queue
        // manager was already there.
        Outcome again = ZotOn(env, qm, {"qm", "create"});
        EXPECT_EQ(again.exit_code, 8);
        EXPECT_THAT(again.err, HasSubstr("already exists"));
        Outcome defined = ZotOn(env, qm, {"qm", "define", "--queue", kQueue});
        EXPECT_EQ(defined.exit_code, 0) << defined.err;
        // The same send that was refused above now works, which ties the refusals to the queue
        // manager's absence and not to the arguments.
        Outcome sent = ZotOn(env, qm, {"send", "--queue", kQueue, "--to", "NODEB"}, "hello");
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        listed = ZotOn(env, "", {"qm", "list", "--json"});
        names = nlohmann::json::parse(listed.out)["queue_managers"];
        EXPECT_EQ(std::count(names.begin(), names.end(), qm), 1) << listed.out;
    }

    // qm status's open handles of queue kQueue (MQ's IPPROCS), -1 when it cannot tell.
    int OpenInput(const EnvChanges& env, const std::string& qm) {
        const Outcome status = ZotOn(env, qm, {"qm", "status", "--queue", kQueue, "--json"});
        // -1 differs from the 0 that callers wait for, so a failed status command is not taken for
        // a queue that nobody has open.
        if (status.exit_code != 0) return -1;
        return nlohmann::json::parse(status.out)["open_input"].get<int>();
    }

    // qm status while the listener `pid` is the one process with kQueue open: its handles, in
    // the JSON document and the text.
    void ExpectOpenersOf(const EnvChanges& env, const std::string& qm, pid_t pid) {
        const Outcome status = ZotOn(env, qm, {"qm", "status", "--queue", kQueue, "--json"});
        ASSERT_EQ(status.exit_code, 0) << status.err;
        const nlohmann::json doc = nlohmann::json::parse(status.out);
        // One handle in total and one opener with the listener's pid: the status command that asks
        // must not count itself.
        EXPECT_EQ(doc["open_input"], 1) << status.out;
        ASSERT_EQ(doc["openers"].size(), 1u) << status.out;
        EXPECT_EQ(doc["openers"][0]["pid"], pid) << status.out;
        EXPECT_EQ(doc["openers"][0]["input"], 1) << status.out;
        const Outcome text = ZotOn(env, qm, {"qm", "status", "--queue", kQueue});
        EXPECT_THAT(text.out, HasSubstr("open for input    1 (MQ's IPPROCS)\n"));
        EXPECT_THAT(text.out, HasSubstr("  pid " + std::to_string(pid)));
    }

    // qm status of a queue with messages (once, as JSON, and watched for a bounded number of
    // looks), who has it open while a listener lives and once it is stopped or killed, qm
    // delete of the queue it has open refused, and qm delete-qm: refused while a listener is
    // connected and while messages are
    // left, then done, after which the queue manager is gone for every command.
    void CheckStatusAndDeleteQm(const EnvChanges& env, const std::string& qm) {
        // The order of the steps matters. Two messages for NODEB are put first and stay to the
        // end, because the listeners run as NODEC; they are what later makes delete-qm refuse
        // without --force.
        ASSERT_EQ(ZotOn(env, qm, {"qm", "create"}).exit_code, 0);
        ASSERT_EQ(ZotOn(env, qm, {"qm", "define", "--queue", kQueue}).exit_code, 0);
        for (const char* payload : {"one", "two"}) {
            ASSERT_EQ(ZotOn(env, qm, {"send", "--queue", kQueue, "--to", "NODEB"}, payload).exit_code, 0);
        }
        Outcome status = ZotOn(env, qm, {"qm", "status", "--queue", kQueue, "--json"});
        ASSERT_EQ(status.exit_code, 0) << status.err;
        nlohmann::json doc = nlohmann::json::parse(status.out);
        EXPECT_EQ(doc["depth"], 2);
        EXPECT_EQ(doc["uncommitted_puts"], 0);
        EXPECT_EQ(doc["uncommitted_gets"], 0);
        EXPECT_GE(doc["oldest_age_seconds"].get<int64_t>(), 0);
        EXPECT_TRUE(doc["newest_put"].is_string()) << status.out;
        EXPECT_TRUE(doc["last_put"].is_string()) << status.out;
        // Both sends have set the put times, but no get has happened, so last_get is null and not
        // a made-up time.
        EXPECT_TRUE(doc["last_get"].is_null()) << "nothing got yet: " << status.out;
        EXPECT_EQ(doc["open_input"], 0);
        EXPECT_EQ(doc["openers"], nlohmann::json::array());

        // With --watch and --json the command prints one JSON document a line, so the output is
        // split at newlines and each line parsed alone. --count 2 makes it end by itself after two
        // looks.
        Outcome watched = ZotOn(env, qm, {"qm", "status", "--queue", kQueue, "--watch", "1", "--count", "2", "--json"});
        ASSERT_EQ(watched.exit_code, 0) << watched.err;
        std::istringstream lines(watched.out);
        std::vector<nlohmann::json> looks;
        for (std::string line; std::getline(lines, line);) looks.push_back(nlohmann::json::parse(line));
        ASSERT_EQ(looks.size(), 2u) << watched.out;
        // A rate needs two looks. The first has nothing to compare with and leaves the field out;
        // the second sees the depth go from 2 to 2 and gives 0.0.
        EXPECT_FALSE(looks[0].contains("depth_change_per_second"));
        EXPECT_EQ(looks[1]["depth_change_per_second"], 0.0);
        Outcome table = ZotOn(env, qm, {"qm", "status", "--queue", kQueue, "--watch", "1", "--count", "1"});
        ASSERT_EQ(table.exit_code, 0) << table.err;
        EXPECT_THAT(table.out, HasSubstr("depth/s"));
        Outcome once = ZotOn(env, qm, {"qm", "status", "--queue", kQueue});
        ASSERT_EQ(once.exit_code, 0) << once.err;
        EXPECT_THAT(once.out, HasSubstr("depth             2\n"));
        EXPECT_THAT(once.out, HasSubstr("open for input    0 (MQ's IPPROCS)\n"));
        EXPECT_THAT(once.out, HasSubstr("last get          none recorded"));
        Outcome unknown = ZotOn(env, qm, {"qm", "status", "--queue", "NO.SUCH.Q"});
        EXPECT_EQ(unknown.exit_code, 8);
        EXPECT_THAT(unknown.err, HasSubstr("queue not defined"));

        EnvChanges listening = env;
        // A host without messages on this queue: the listener holds the queue open but takes
        // nothing, so the depth of 2 still holds when it has ended.
        listening["ZOTCOM_HOSTNAME"] = "NODEC";
        {
            Process listener(Args({"--qm", qm, "listen", "--queue", kQueue, "--out", dir_ + "/heard"}),
                             Env("NODEC", listening), dir_);
            // The announcement on standard error is the signal to go on. Without waiting for it,
            // the status below could be asked before the listener has opened the queue.
            ASSERT_TRUE(listener.AwaitStderr("listening on queue", seconds(30))) << listener.Stderr();
            ExpectOpenersOf(env, qm, listener.pid());
            // The queue it has open is not deleted, its messages with it: one line says who.
            Outcome in_use = ZotOn(env, qm, {"qm", "delete", "--queue", kQueue, "--purge"});
            EXPECT_EQ(in_use.exit_code, 8);
            EXPECT_THAT(in_use.err, HasSubstr("is open by pid " + std::to_string(listener.pid())));
            EXPECT_THAT(in_use.err, HasSubstr(" (1 for input, "));
            EXPECT_THAT(in_use.err, HasSubstr("; it is not deleted (MQRC_OBJECT_IN_USE, 2042"));
            // A single newline means the refusal is one line, with the pid and the reason
            // together, and no separate message in front of it.
            EXPECT_EQ(std::count(in_use.err.begin(), in_use.err.end(), '\n'), 1) << in_use.err;
            Outcome not_purged = ZotOn(env, qm, {"qm", "purge", "--queue", kQueue});
            EXPECT_EQ(not_purged.exit_code, 8);
            EXPECT_THAT(not_purged.err, HasSubstr("is open by pid " + std::to_string(listener.pid())));
            EXPECT_THAT(not_purged.err, HasSubstr("; it is not purged (MQRC_OBJECT_IN_USE, 2042"));
            EXPECT_EQ(std::count(not_purged.err.begin(), not_purged.err.end(), '\n'), 1) << not_purged.err;
            // --force is about messages, not about users: a live connection still blocks the
            // deletion.
            Outcome refused = ZotOn(env, qm, {"qm", "delete-qm", "--force"});
            EXPECT_EQ(refused.exit_code, 8);
            EXPECT_THAT(refused.err, HasSubstr("another connection"));
            listener.Signal(SIGTERM);
            // SIGTERM is the orderly way to stop a listener, so it must end by itself with status
            // 0 within the limit.
            EXPECT_EQ(listener.Wait(seconds(20)).exit_code, 0);
        }
        EXPECT_EQ(OpenInput(env, qm), 0) << "a listener that stopped has closed the queue";
        {
            // A listener killed outright closes nothing: its handles stop counting with it (on
            // PostgreSQL, once the server has ended its backend).
            Process listener(Args({"--qm", qm, "listen", "--queue", kQueue, "--out", dir_ + "/heard"}),
                             Env("NODEC", listening), dir_);
            ASSERT_TRUE(listener.AwaitStderr("listening on queue", seconds(30))) << listener.Stderr();
            ExpectOpenersOf(env, qm, listener.pid());
            listener.Signal(SIGKILL);
            // Wait reaps the killed process, so its pid no longer exists when the status is asked
            // for again.
            listener.Wait(seconds(20));
            // Polled and not asked once, because the PostgreSQL server may take a moment to notice
            // that its client has gone.
            EXPECT_TRUE(zottest::WaitUntil([&] { return OpenInput(env, qm) == 0; },
                                           "qm status no longer counts the killed listener's handles"));
        }
        Outcome not_empty = ZotOn(env, qm, {"qm", "delete-qm"});
        EXPECT_EQ(not_empty.exit_code, 8);
        // These are the two messages sent at the start, still there after both listeners.
        EXPECT_THAT(not_empty.err, HasSubstr("2 on its queues"));
        EXPECT_THAT(not_empty.err, HasSubstr("--force"));
        // The refused deletion must have changed nothing, so the queue still answers.
        EXPECT_EQ(ZotOn(env, qm, {"qm", "status", "--queue", kQueue, "--json"}).exit_code, 0);

        Outcome deleted = ZotOn(env, qm, {"qm", "delete-qm", "--force"});
        ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
        EXPECT_THAT(deleted.out, HasSubstr("deleted queue manager " + qm));
        Outcome listed = ZotOn(env, "", {"qm", "list", "--json"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        nlohmann::json names = nlohmann::json::parse(listed.out)["queue_managers"];
        EXPECT_EQ(std::count(names.begin(), names.end(), qm), 0) << listed.out;
        Outcome gone = ZotOn(env, qm, {"send", "--queue", kQueue, "--to", "NODEB"}, "three");
        // A send does not bring a deleted queue manager back; it ends like one to a name that
        // never existed.
        EXPECT_EQ(gone.exit_code, 5);
        EXPECT_THAT(gone.err, HasSubstr("zotcom --qm " + qm + " qm create"));
        // Made again, it starts empty.
        ASSERT_EQ(ZotOn(env, qm, {"qm", "create"}).exit_code, 0);
        Outcome queues = ZotOn(env, qm, {"qm", "queues", "--json"});
        ASSERT_EQ(queues.exit_code, 0) << queues.err;
        // The queue's definition went with the queue manager, not only its messages.
        EXPECT_THAT(queues.out, Not(HasSubstr(kQueue)));
    }

    // browse, qm show, qm alter and qm delete on a queue with messages for two hosts.
    void CheckQueueAdministration(const EnvChanges& env, const std::string& qm) {
        // An empty name stands for the default queue manager, which needs no create.
        if (!qm.empty()) {
            ASSERT_EQ(ZotOn(env, qm, {"qm", "create"}).exit_code, 0);
        }
        ASSERT_EQ(ZotOn(env, qm, {"qm", "define", "--queue", kQueue, "--backout-threshold", "2", "--backout-queue",
                                  "ZOTCOM.BACKOUT"})
                      .exit_code,
                  0);
        // The payload is 10 bytes: the 5 of "first", the escape byte and the 4 of "[31m". Browse
        // must count 10 and still not print the escape byte.
        ASSERT_EQ(ZotOn(env, qm, {"send", "--queue", kQueue, "--to", "NODEB"}, "first\x1b[31m").exit_code, 0);
        ASSERT_EQ(ZotOn(env, qm, {"send", "--queue", kQueue, "--to", "NODEC"}, "second").exit_code, 0);
        // 120000 bytes become pieces of 50000, 50000 and 20000 and an empty last one, so this send
        // adds four messages. With the two short ones the queue holds 6.
        const std::string big = RandomBytes(120000, 3);
        ASSERT_EQ(ZotOn(env, qm, {"send", "--queue", kQueue, "--to", "NODEB"}, big).exit_code, 0);

        // Browse: every message and segment, in queue order, left where it is; control bytes
        // of a payload never reach the terminal.
        Outcome browsed = ZotOn(env, qm, {"browse", "--queue", kQueue, "--bytes", "8"});
        ASSERT_EQ(browsed.exit_code, 0) << browsed.err;
        // --bytes 8 cuts the first payload after "first", the escape byte and "[3", and the escape
        // byte is shown as \x1B. Offsets run 0, 50000 and 100000, and the empty last segment
        // stands at 120000, the length of the whole. The short messages are persistent and the
        // segments are not.
        EXPECT_THAT(browsed.out, MatchesRegex(
            "host +put \\(UTC\\) +persistent +length +segment +offset +first bytes\n"
            "NODEB +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{11} +yes +10 +none +0  first\\\\x1B\\[3\n"
            "NODEC +[0-9-]{10} [0-9:.]{11} +yes +6 +none +0  second\n"
            "NODEB +[0-9-]{10} [0-9:.]{11} +no +50000 +segment +0  .*\n"
            "NODEB +[0-9-]{10} [0-9:.]{11} +no +50000 +segment +50000  .*\n"
            "NODEB +[0-9-]{10} [0-9:.]{11} +no +20000 +segment +100000  .*\n"
            "NODEB +[0-9-]{10} [0-9:.]{11} +no +0 +last +120000  \n"
            "6 message\\(s\\) on queue ZOTCOM.TEST, left in place\n"));
        Outcome json = ZotOn(env, qm, {"browse", "--queue", kQueue, "--count", "2", "--json"});
        ASSERT_EQ(json.exit_code, 0) << json.err;
        nlohmann::json doc = nlohmann::json::parse(json.out);
        ASSERT_EQ(doc["messages"].size(), 2u) << json.out;
        const nlohmann::json& m = doc["messages"][0];
        EXPECT_EQ(m["host"], "NODEB");
        // The MsgId begins with the host name's bytes; NODEB is 4E 4F 44 45 42, which gives the
        // first ten digits.
        EXPECT_EQ(m["msg_id"].get<std::string>().substr(0, 10), "4E4F444542");
        EXPECT_EQ(m["persistent"], true);
        EXPECT_EQ(m["length"], 10);
        EXPECT_EQ(m["segment"], "none");
        EXPECT_EQ(m["first_bytes"], "first\\x1B[31m");
        EXPECT_TRUE(m["put"].is_string());

        // Show: depth in all and per host, the limits, the oldest message, nothing incomplete.
        Outcome shown = ZotOn(env, qm, {"qm", "show", "--queue", kQueue, "--json"});
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        doc = nlohmann::json::parse(shown.out);
        // Two short messages and the four pieces of the split one.
        EXPECT_EQ(doc["depth"], 6);
        // Neither limit was given at define, so these are the defaults; the backout values below
        // were given.
        EXPECT_EQ(doc["max_depth"], 5000);
        EXPECT_EQ(doc["max_length"], 4194304);
        EXPECT_EQ(doc["persistent"], false);
        EXPECT_EQ(doc["backout_threshold"], 2);
        EXPECT_EQ(doc["backout_queue"], "ZOTCOM.BACKOUT");
        EXPECT_GE(doc["oldest_age_seconds"].get<int>(), 0);
        EXPECT_EQ(doc["incomplete_messages"], 0);
        // Depth per host counts segments one by one: NODEB has its short message and four pieces,
        // NODEC its one.
        EXPECT_EQ(doc["hosts"], nlohmann::json::parse(
            R"([{"host": "NODEB", "depth": 5}, {"host": "NODEC", "depth": 1}])"));
        Outcome table = ZotOn(env, qm, {"qm", "show", "--queue", kQueue});
        EXPECT_THAT(table.out, MatchesRegex("(.|\n)*depth +6\n(.|\n)*backout +threshold 2, queue "
                                            "ZOTCOM.BACKOUT\n(.|\n)*host NODEC +1\n"));

        // Alter: the new limit holds at once; a queue of 6 at max depth 6 takes nothing more.
        Outcome altered = ZotOn(env, qm, {"qm", "alter", "--queue", kQueue, "--max-depth", "6"});
        ASSERT_EQ(altered.exit_code, 0) << altered.err;
        EXPECT_THAT(altered.out, HasSubstr("max depth 6, max length 4194304"));
        // Depth and limit are both 6, so even a single small message finds the queue full, with
        // status 6 and reason 2053.
        Outcome full = ZotOn(env, qm, {"send", "--queue", kQueue, "--to", "NODEB"}, "one more");
        EXPECT_EQ(full.exit_code, 6);
        EXPECT_THAT(full.err, HasSubstr("2053"));
        // An alter that names nothing to change is a usage error, not an empty success.
        EXPECT_EQ(ZotOn(env, qm, {"qm", "alter", "--queue", kQueue}).exit_code, 2);
        Outcome persistent = ZotOn(env, qm, {"qm", "alter", "--queue", kQueue, "--persistent"});
        ASSERT_EQ(persistent.exit_code, 0) << persistent.err;
        // An alter leaves alone what it does not name: the depth of 6 set a moment ago is still
        // there next to the new persistence.
        EXPECT_THAT(persistent.out, HasSubstr("max depth 6, max length 4194304, default persistence persistent"));
        shown = ZotOn(env, qm, {"qm", "show", "--queue", kQueue, "--json"});
        EXPECT_EQ(nlohmann::json::parse(shown.out)["persistent"], true);
        // A threshold of 0 and an empty queue name take the backout setting away again.
        Outcome no_backout =
            ZotOn(env, qm, {"qm", "alter", "--queue", kQueue, "--backout-threshold", "0", "--backout-queue", ""});
        ASSERT_EQ(no_backout.exit_code, 0) << no_backout.err;
        EXPECT_THAT(no_backout.out, HasSubstr("default persistence persistent, backout none"));
        // Inhibited puts and gets: the queue's, until allowed again.
        Outcome inhibited = ZotOn(env, qm, {"qm", "alter", "--queue", kQueue, "--inhibit-put", "--inhibit-get"});
        ASSERT_EQ(inhibited.exit_code, 0) << inhibited.err;
        EXPECT_THAT(inhibited.out, HasSubstr("backout none, get inhibited, put inhibited"));
        Outcome refused_put = ZotOn(env, qm, {"send", "--queue", kQueue, "--to", "NODEB"}, "not now");
        EXPECT_NE(refused_put.exit_code, 0);
        // 2051 is MQ's reason for inhibited puts. It differs from the 2053 of a full queue, which
        // matters because this queue is also at its limit.
        EXPECT_THAT(refused_put.err, HasSubstr("2051"));
        EXPECT_THAT(ZotOn(env, qm, {"qm", "show", "--queue", kQueue}).out, HasSubstr("inhibit        get inhibited, put inhibited\n"));
        // Allowing and inhibiting the same thing in one command contradicts itself, so the
        // arguments are refused and nothing changes.
        EXPECT_EQ(ZotOn(env, qm, {"qm", "alter", "--queue", kQueue, "--allow-put", "--inhibit-put"}).exit_code, 2);
        ASSERT_EQ(ZotOn(env, qm, {"qm", "alter", "--queue", kQueue, "--allow-put", "--allow-get"}).exit_code, 0);
        shown = ZotOn(env, qm, {"qm", "show", "--queue", kQueue, "--json"});
        doc = nlohmann::json::parse(shown.out);
        EXPECT_EQ(doc["inhibit_get"], false);
        EXPECT_EQ(doc["inhibit_put"], false);
        // Define takes the inhibit options as well. Only get is named, so put must come out
        // allowed; the extra queue is deleted again so that it does not disturb the rest.
        ASSERT_EQ(ZotOn(env, qm, {"qm", "define", "--queue", "ZOTCOM.SHUT", "--inhibit-get"}).exit_code, 0);
        doc = nlohmann::json::parse(ZotOn(env, qm, {"qm", "show", "--queue", "ZOTCOM.SHUT", "--json"}).out);
        EXPECT_EQ(doc["inhibit_get"], true);
        EXPECT_EQ(doc["inhibit_put"], false);
        ASSERT_EQ(ZotOn(env, qm, {"qm", "delete", "--queue", "ZOTCOM.SHUT"}).exit_code, 0);
        // Alter does not define a queue that is missing.
        EXPECT_EQ(ZotOn(env, qm, {"qm", "alter", "--queue", "ZOTCOM.NONE", "--max-depth", "9"}).exit_code, 8);

        // Delete: refused while messages are there, then with --purge; the browse saw nothing
        // taken, and the receive after it finds its message.
        Outcome refused = ZotOn(env, qm, {"qm", "delete", "--queue", kQueue});
        EXPECT_EQ(refused.exit_code, 8);
        EXPECT_THAT(refused.err, HasSubstr("--purge"));
        // NODEC's message lies behind NODEB's first one and is still found and whole. That shows
        // the browses took nothing, and it brings the depth from 6 to 5.
        Outcome got = ZotOn(env, qm, {"receive", "--queue", kQueue, "--wait", "0"}, "", "NODEC");
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(got.out, "second");
        Outcome deleted = ZotOn(env, qm, {"qm", "delete", "--queue", kQueue, "--purge"});
        ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
        // The five left are NODEB's short message and the four pieces of the split one.
        EXPECT_THAT(deleted.out, HasSubstr("5 message(s) with it"));
        Outcome queues = ZotOn(env, qm, {"qm", "queues", "--json"});
        const nlohmann::json left = nlohmann::json::parse(queues.out)["queues"];
        for (const auto& q : left) EXPECT_NE(q["name"], kQueue);
    }

    // Holds whatever a test writes: the children's stream files, payload files, received messages
    // and the store under data_. TearDown removes it as a whole.
    std::string dir_;
    // Handed to the children as ZOTMQ_DATA, and set in the runner's own environment by tests that
    // call the MQI directly.
    std::string data_;
};

// ---------------------------------------------------------------------------------------------
// Arguments, module, connection: the failures a user meets first.
// ---------------------------------------------------------------------------------------------

TEST_F(ZotcomCli, BadArgumentsEndWithUsageStatusAndOneMessage) {
    // No queue is defined in this test, so a status of 2 has to come from reading the arguments
    // and not from a queue that is missing.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Names of 49 characters are one over the 48 that MQ's queue and queue-manager name fields
    // hold.
    const std::vector<Case> cases = {
        {{}, "subcommand"},
        {{"fly"}, "subcommand"},
        {{"send", "--to", "NODEB"}, "--queue"},
        {{"send", "--queue", kQueue}, "--to"},
        {{"send", "--queue", kQueue, "--to", ""}, "empty host"},
        {{"receive", "--queue", kQueue, "--wait", "-2"}, "--wait"},
        {{"receive", "--queue", kQueue, "--count", "many"}, "--count"},
        {{"roundtrip", "--queue", kQueue, "--size", "-1"}, "--size"},
        {{"listen", "--queue", std::string(49, 'Q')}, "48 characters"},
        {{"--qm", std::string(49, 'M'), "receive", "--queue", kQueue}, "48 characters"},
        {{"qm", "define"}, "--queue"},
        {{"send", "--queue", kQueue, "--to", "NODEB", "--bogus"}, "--bogus"},
    };
    for (const Case& c : cases) {
        // Adds the arguments to failure messages inside the loop; otherwise a failed case could
        // not be told from the others.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome o = Zot(c.args);
        EXPECT_EQ(o.exit_code, 2) << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.says));
    }
}

TEST_F(ZotcomCli, HelpExitsWithSuccess) {
    Outcome o = Zot({"--help"});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_THAT(o.out, HasSubstr("roundtrip"));
}

// Each wrong word must be found behind what is legal before it. After -s 1 2 the word --timout is
// reported as an unknown option and not swallowed as one more size, and an error behind --qm QM1
// is blamed on the subcommand's option.
TEST_F(ZotcomCli, ArgumentErrorsNameTheWordAndTheNearestKnownOne) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"recieve", "--queue", kQueue}, "unknown subcommand 'recieve' (did you mean 'receive'?)"},
        {{"qm", "lst"}, "unknown subcommand 'lst' for qm (did you mean 'list'?)"},
        {{"receive", "--queue", kQueue, "--cuont", "3"},
         "unknown option '--cuont' for receive (did you mean '--count'?)"},
        {{"--qm", "QM1", "roundtrip", "-q", kQueue, "-s", "1", "2", "--timout", "5"},
         "unknown option '--timout' for roundtrip (did you mean '--timeout'?)"},
        // Nothing near: no guess.
        {{"xyzzy"}, "unknown subcommand 'xyzzy'\n"},
        {{"send", "--queue", kQueue, "--to", "NODEB", "--bogus"}, "unknown option '--bogus' for send\n"},
        // A negative count is refused as negative, not as outside a range of 309 digits.
        {{"receive", "--queue", kQueue, "--count", "-1"}, "'-1' is negative; give 0 or more"},
        {{"listen", "--queue", kQueue, "--count=-1"}, "'-1' is negative; give 0 or more"},
        {{"receive", "--queue", kQueue, "--separator", "\\q"}, "--separator: only"},
        {{"qm"}, "qm needs a subcommand: create, list, queues, show, define, alter, delete, purge, "
                 "incomplete, unload, load, status, compact, delete-qm or schema"},
        {{"--qm", "QM1"}, "a subcommand is needed: send, receive, listen, roundtrip, browse or qm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome o = Zot(c.args);
        EXPECT_EQ(o.exit_code, 2) << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.says));
        // The bound keeps the whole help text out of the error; the user gets the message alone.
        EXPECT_LT(o.err.size(), 200u) << o.err;
        // Errors go to standard error only, so a script that captures the output gets nothing from
        // a refused command.
        EXPECT_EQ(o.out, "");
    }
    // A value that looks like an option is still a value.
    Outcome wait = Zot({"receive", "--queue", kQueue, "--wait", "-1", "--count", "0", "--bogus"});
    // -1 directly after --wait is read as its value, so the word complained about is the later
    // --bogus.
    EXPECT_THAT(wait.err, HasSubstr("unknown option '--bogus' for receive"));
}

TEST_F(ZotcomCli, VersionAndHelpSayWhatAScriptNeeds) {
    Outcome version = Zot({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Two or three numbers separated by dots and one newline, with nothing else in the output.
    EXPECT_THAT(version.out, MatchesRegex("zotcom [0-9]+\\.[0-9]+(\\.[0-9]+)?\n"));
    Outcome help = Zot({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* says : {"Exit status:", "  5  the queue manager refused the connection",
                             "Environment:", "ZOTCOM_BATCH", "ZOTMQ_PG_SCHEMA", "MQSERVER",
                             "Examples:", "zotcom qm list --json"}) {
        EXPECT_THAT(help.out, HasSubstr(says));
    }
    Outcome all = Zot({"--help-all"});
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_THAT(all.out, HasSubstr("--separator"));
    // The options of qm's own subcommands too, and the footer once.
    EXPECT_THAT(all.out, HasSubstr("--max-depth"));
    // The first and the last occurrence being at the same place means there is no second copy.
    EXPECT_EQ(all.out.find("Environment:"), all.out.rfind("Environment:"));
    // A subcommand's help points at the footer instead of repeating it.
    for (std::vector<std::string> args : {std::vector<std::string>{"receive", "--help"}, {"qm", "define", "--help"}}) {
        Outcome sub = Zot(args);
        EXPECT_EQ(sub.exit_code, 0);
        EXPECT_THAT(sub.out, Not(HasSubstr("Environment:")));
        EXPECT_THAT(sub.out, HasSubstr("Exit statuses, environment and examples: zotcom --help"));
    }
    // The man page's sections: each command with its options, then the footer's, in roff.
    Outcome man = Zot({"--man-sections"});
    EXPECT_EQ(man.exit_code, 0);
    // In roff a minus sign is written as \-, so --max-depth appears with a backslash before each
    // of its three minus signs.
    for (const char* says : {"[COMMANDS]\n", ".SS \"zotcom qm define\"", ".B \\-\\-max\\-depth",
                             "[EXIT STATUS]\n", "[ENVIRONMENT]\n", "[EXAMPLES]\n.nf\n"}) {
        EXPECT_THAT(man.out, HasSubstr(says));
    }
}

// The terminal is in line mode, where Ctrl-D on an empty line is end of file. The typed newline
// has already ended the first line, so the program reads that line and then meets the end; without
// the newline, Ctrl-D would only hand over the text typed so far.
TEST_F(ZotcomCli, SendFromATerminalSaysItReadsUntilEndOfFile) {
    DefineQueue();
    // Typed at the terminal: a line, then Ctrl-D.
    Outcome sent = RunOnTerminal(Args({"send", "--queue", kQueue, "--to", "NODEB"}), Env("NODEA"),
                                 dir_, "typed line\n\x04", seconds(30));
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    // Compared as a whole: the hint is the only thing written to standard error, although the send
    // worked.
    EXPECT_EQ(sent.err, "zotcom: reading the message from standard input until end of file (Ctrl-D)\n");
    Outcome got = Zot({"receive", "--queue", kQueue}, "NODEB");
    // The newline belongs to the message and Ctrl-D does not.
    EXPECT_EQ(got.out, "typed line\n");
    // From a pipe or a file it says nothing.
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "piped").err, "");
}

// Compares what a terminal receives with exact strings, which works because RunOnTerminal turns
// output processing off; otherwise each newline in the payload would gain a carriage return.
TEST_F(ZotcomCli, ReceiveOnATerminalShowsControlBytesInsteadOfObeyingThem) {
    DefineQueue();
    // Colour, bell, title, a C1 CSI in UTF-8 and a carriage return that would hide the line.
    const std::string payload = "\x1b[31mred\x07 \x1b]0;title\x07 \xc2\x9b" "2J\r\\ é\tend\n";
    // Control characters are written as \x and two digits, with C2 9B shown as the one character
    // 9B it encodes. The backslash is doubled, so that a payload holding the text \x1B can be told
    // from an escaped byte. Tab, newline and the accented letter pass unchanged. In the payload
    // the literal is split before 2J because the compiler would otherwise read the 2 as part of
    // the hexadecimal escape.
    const std::string shown = "\\x1B[31mred\\x07 \\x1B]0;title\\x07 \\x9B" "2J\\x0D\\\\ é\tend\n";
    // Two copies, one for the escaped receive and one for --raw, since each receive takes its
    // message off the queue.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", payload).exit_code, 0);
    }
    Outcome escaped = RunOnTerminal(Args({"receive", "--queue", kQueue}), Env("NODEB"), dir_, "", seconds(30));
    ASSERT_EQ(escaped.exit_code, 0) << escaped.err;
    EXPECT_EQ(escaped.out, shown);
    Outcome raw = RunOnTerminal(Args({"receive", "--queue", kQueue, "--raw"}), Env("NODEB"), dir_, "", seconds(30));
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out, payload);
    // Into a pipe or file the bytes are the message's, unchanged (see
    // ReceiveToStandardOutputWritesThePayloadOnly).
}

TEST_F(ZotcomCli, SeparatorTellsMessagesApartOnStandardOutput) {
    DefineQueue();
    for (const char* p : {"one", "two", "three"}) {
        ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", p).exit_code, 0);
    }
    Outcome lines = Zot({"receive", "--queue", kQueue, "--count", "2", "--separator", "\\n"}, "NODEB");
    ASSERT_EQ(lines.exit_code, 0) << lines.err;
    // The separator follows each message, the last one included, so a reader can tell a complete
    // message from one cut short.
    EXPECT_EQ(lines.out, "one\ntwo\n");
    Outcome zero = Zot({"listen", "--queue", kQueue, "--count", "1", "--separator", "\\0--\\\\"}, "NODEB",
                       "", {}, seconds(30));
    ASSERT_EQ(zero.exit_code, 0) << zero.err;
    // The separator given is \0--\\, that is NUL, two dashes and one backslash. With the 5 bytes
    // of "three" that makes 9, and the length is passed because a string built from the literal
    // alone would stop at the NUL.
    EXPECT_EQ(zero.out, std::string("three\0--\\", 9));
}

// Standard output and the exit status must not depend on the diagnostics. The queue is empty, so
// status 3 is the ordinary answer for no message and shows that the command went on without its
// trace or debug file.
TEST_F(ZotcomCli, TraceOrDebugFileThatCannotBeOpenedIsSaidOnce) {
    DefineQueue();
    const std::string nowhere = dir_ + "/no/such/dir/file";
    for (const char* variable : {"ZOTCOM_TRACE", "ZOTCOM_DEBUG"}) {
        SCOPED_TRACE(variable);
        Outcome o = Zot({"receive", "--queue", kQueue, "--wait", "0", "--count", "2"}, "NODEB", "",
                        {{variable, nowhere}});
        EXPECT_EQ(o.exit_code, 3) << o.err;
        const std::string said = std::string("cannot open ") + variable + "=" + nowhere;
        size_t first = o.err.find(said);
        ASSERT_NE(first, std::string::npos) << o.err;
        // Searching again from one past the first hit finds any repetition of the complaint.
        EXPECT_EQ(o.err.find(said, first + 1), std::string::npos) << o.err;
        // The missing directories above the file are not created for it.
        EXPECT_FALSE(fs::exists(dir_ + "/no"));
    }
}

// First a link that leads to another file, then a new name. The link must neither be followed nor
// stop the command, so the status is the 3 of an empty queue and the target keeps its content.
TEST_F(ZotcomCli, TraceOrDebugFileIsNeverReachedThroughALinkAndANewOneIsPrivate) {
    DefineQueue();
    const std::string victim = File("profile", "export PATH\n");
    const std::string link = dir_ + "/shared.log";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    for (const char* variable : {"ZOTCOM_TRACE", "ZOTCOM_DEBUG"}) {
        SCOPED_TRACE(variable);
        Outcome o = Zot({"receive", "--queue", kQueue, "--wait", "0", "--count", "2"}, "NODEB", "",
                        {{variable, link}});
        EXPECT_EQ(o.exit_code, 3) << o.err;
        EXPECT_EQ(ReadFile(victim), "export PATH\n");
        const std::string said = std::string("cannot open ") + variable + "=" + link +
                                 " (a symbolic link, not followed)";
        size_t first = o.err.find(said);
        ASSERT_NE(first, std::string::npos) << o.err;
        EXPECT_EQ(o.err.find(said, first + 1), std::string::npos) << o.err;
    }

    // This mask would let a file asked for with 0666 come out as 0644. Finding 0600 therefore
    // shows that the program asks for the narrow mode itself. The mask belongs to the whole
    // process and is inherited by the children, so the old one is put back at the end.
    const mode_t old_mask = umask(022);
    for (const char* variable : {"ZOTCOM_TRACE", "ZOTCOM_DEBUG"}) {
        SCOPED_TRACE(variable);
        const std::string fresh = dir_ + "/" + variable + ".log";
        Outcome o = Zot({"receive", "--queue", kQueue, "--wait", "0", "--count", "2"}, "NODEB", "",
                        {{variable, fresh}});
        EXPECT_EQ(o.exit_code, 3) << o.err;
        struct stat st {};
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The file has content, so the mode was checked on a file the program had really used.
        EXPECT_NE(ReadFile(fresh), "");
    }
    umask(old_mask);
}

TEST_F(ZotcomCli, BackgroundReceptionInBatchModeIsRefusedAtOnce) {
    DefineQueue();
    const std::vector<std::vector<std::string>> commands = {
        {"listen", "--queue", kQueue},
        {"roundtrip", "--queue", kQueue, "--count", "1", "--size", "10"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        // The limit of 30 seconds turns a listener that starts anyway into a failed test and not
        // one that hangs.
        Outcome o = Zot(args, "NODEA", "", {{"ZOTCOM_BATCH", "1"}}, seconds(30));
        EXPECT_FALSE(o.timed_out);
        EXPECT_EQ(o.exit_code, 2) << o.err;
        EXPECT_THAT(o.err, HasSubstr("batch mode (ZOTCOM_BATCH) starts no listener"));
    }
}

// The connection is meant to fail, since nothing listens at the port, and the error line then has
// to quote MQSERVER. The user's name stays readable and the password becomes three asterisks.
// PGCONNECT_TIMEOUT, in seconds, limits the attempt should the address not answer at once.
TEST_F(ZotcomCli, ServerCredentialsAreNotRepeated) {
    Outcome o = Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "x",
                    {{"MQSERVER", "ZOT.SVRCONN/TCP/bob:hunter2@127.0.0.1(" + std::to_string(ClosedPort()) + ")"},
                     {"PGCONNECT_TIMEOUT", "5"}},
                    seconds(30));
    EXPECT_EQ(o.exit_code, 5) << o.err;
    EXPECT_THAT(o.err, HasSubstr("MQSERVER ZOT.SVRCONN/TCP/bob:***@127.0.0.1("));
    EXPECT_THAT(o.err, Not(HasSubstr("hunter2")));
}

TEST_F(ZotcomCli, ModuleThatCannotBeUsedIsReportedWithItsPath) {
    struct Case {
        std::string module;
        std::string says;
    };
    // Three stages of loading can go wrong: the path does not exist, the file is not a library, or
    // the library loads but lacks the entry the program looks up. The first two share a message
    // and the third has its own, so a user can tell a wrong file from a damaged one.
    const std::vector<Case> cases = {
        {dir_ + "/missing/libZOTComDrvMQss.so", "cannot load module"},
        {File("not-a-library.so", "text, not ELF"), "cannot load module"},
        // A real shared library without the driver's entry.
        {ZOTCOM_SERVICES_LIB, "has no get_connexion entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        Outcome o = Zot({"--module", c.module, "receive", "--queue", kQueue, "--wait", "0"});
        // Status 4 is for the module alone and differs from the 5 of a refused connection.
        EXPECT_EQ(o.exit_code, 4) << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.says));
        EXPECT_THAT(o.err, HasSubstr(c.module));
    }
}

TEST_F(ZotcomCli, RefusedConnectionGivesReasonCodeAndName) {
    struct Case {
        std::string name;
        std::vector<std::string> qm;
        EnvChanges env;
        std::string cause;  // a pattern; "" for none
    };
    const std::vector<Case> cases = {
        {"server on a closed port",
         {},
         {{"MQSERVER", "ZOTBATCHANNEL/TCP/127.0.0.1(" + std::to_string(ClosedPort()) + ")"}},
         "Connection refused.*; check that a PostgreSQL server listens at the host\\(port\\) of MQSERVER"},
        {"queue-manager name breaking MQ's rules", {"--qm", "BAD NAME!"}, {}, "the name breaks MQ's name rules .*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The --qm words come first and the subcommand is added behind them, because the option
        // belongs to zotcom itself.
        std::vector<std::string> args = c.qm;
        args.insert(args.end(), {"send", "--queue", kQueue, "--to", "NODEB"});
        Outcome o = Zot(args, "NODEA", "payload", c.env, seconds(30));
        EXPECT_EQ(o.exit_code, 5) << o.err;
        EXPECT_THAT(o.err, HasSubstr("cannot connect to queue manager"));
        // The reason, and for a server the cause it gave and what to do.
        EXPECT_THAT(o.err, MatchesRegex(".*reason [0-9]+ \\(MQRC_[A-Z_]+\\)" +
                                        (c.cause.empty() ? "" : ": .*" + c.cause) + "\n"));
        // One line, not the driver's running account.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
}

// A name or MQSERVER with bytes that steer a terminal is shown by the one rule (\xHH) in every
// error line, never raw.
TEST_F(ZotcomCli, NamesInErrorLinesCannotSteerTheTerminal) {
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::string shown;
    };
    // Each case brings control bytes in by another way: the queue, the host, the queue manager, a
    // file path and MQSERVER. Literals are split where the next letter is a hexadecimal digit, as
    // in "\x07" "DE", because the compiler would otherwise take it into the escape. In R\x9bQ the
    // byte stands alone, outside any UTF-8 sequence, and must be escaped too.
    const std::vector<Case> cases = {
        {{"send", "--queue", "A\x1b[31mQ", "--to", "NODEB"}, {}, "queue A\\x1B[31mQ"},
        {{"send", "--queue", "A.Q", "--to", "NO\x1b]0;x\x07" "DE"}, {{"ZOTMQ_STRICT", "1"}}, "NO\\x1B]0;x\\x07DE"},
        {{"--qm", "Q\x1b[31mM", "send", "--queue", "A.Q", "--to", "NODEB"}, {}, "queue manager Q\\x1B[31mM"},
        {{"receive", "--queue", "R\x9bQ", "--wait", "0"}, {}, "queue R\\x9BQ"},
        {{"send", "--queue", "A.Q", "--to", "NODEB", "/no/such\x1b" "file"}, {}, "/no/such\\x1Bfile"},
        {{"send", "--queue", "A.Q", "--to", "NODEB"}, {{"MQSERVER", "CH/TCP/h\x1b[2J(5)"}}, "MQSERVER CH/TCP/h\\x1B[2J(5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        Outcome o = Zot(c.args, "NODEA", "x", c.env);
        EXPECT_NE(o.exit_code, 0);
        EXPECT_THAT(o.err, HasSubstr(c.shown));
        // The escaped form being present does not rule out a raw copy elsewhere in the line, so
        // the bytes themselves are searched for.
        for (char raw : {'\x1b', '\x07', '\x9b'}) EXPECT_EQ(o.err.find(raw), std::string::npos) << o.err;
    }
}

// Every command says what is wrong with an MQSERVER it cannot use, in its one line; an empty
// one is an error, not the same as unset.
TEST_F(ZotcomCli, MqServerThatCannotBeUsedIsExplainedByEveryCommand) {
    struct Value {
        std::string mqserver;
        std::string says;
    };
    // Each value breaks one part of CHANNEL/TCP/host(port): the slash, the connection name, the
    // port's form and its range up to 65535, the transport, or a list entry. In a(1),,b the entry
    // between the commas is the empty one, which is why the message says address 2.
    const std::vector<Value> values = {
        {"garbage", "needs a '/' after the channel name"},
        {"CH/TCP/", "connection name after the second '/' is empty"},
        {"CH/TCP/host(notaport)", "the port 'notaport' is not a number from 1 to 65535"},
        {"CH/TCP/host(99999)", "the port '99999' is not a number from 1 to 65535"},
        {"CH/UDP/host(5432)", "transport 'UDP' is not TCP"},
        {"CH/TCP/a(1),,b", "an address of the connection list is empty (address 2 of the list)"},
        {"CH/TCP/bob:hunter2@host(x)", "the port 'x' is not"},
        {"", "MQSERVER is set but empty: unset it for a machine-local queue manager"},
    };
    struct Command {
        std::vector<std::string> args;
        int exit_code;
    };
    // The first three commands connect as a program does and end with 5; the last three administer
    // the store and end with 8. The explanation has to be the same for both.
    const std::vector<Command> commands = {
        {{"send", "--queue", kQueue, "--to", "NODEB"}, 5},
        {{"receive", "--queue", kQueue, "--wait", "0"}, 5},
        {{"listen", "--queue", kQueue, "--count", "1"}, 5},
        {{"browse", "--queue", kQueue}, 8},
        {{"qm", "queues"}, 8},
        {{"qm", "list"}, 8},
    };
    // Eight values times six commands make 48 runs. The trace line names both, as a failure would
    // otherwise not show which pair it was.
    for (const Value& v : values) {
        for (const Command& c : commands) {
            SCOPED_TRACE("MQSERVER='" + v.mqserver + "' " + c.args[0]);
            Outcome o = Zot(c.args, "NODEA", "x", {{"MQSERVER", v.mqserver}}, seconds(30));
            EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
            EXPECT_THAT(o.err, HasSubstr(v.says));
            EXPECT_THAT(o.err, Not(HasSubstr("hunter2")));
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        }
    }
}

// The MsgId holds 24 bytes of a host's name: two longer names that share them collide. zotcom
// says so, and --strict-host refuses such a name on either side.
TEST_F(ZotcomCli, HostNamesLongerThanAMsgIdAreWarnedOfOrRefused) {
    DefineQueue();
    // Both names start with these 24 bytes and differ only from the 25th on, which is cut off.
    const std::string shared(24, 'H');
    const std::string sender_to = shared + "ONE";
    const std::string other_host = shared + "TWO";
    Outcome sent = Zot({"send", "--queue", kQueue, "--to", sender_to}, "NODEA", "for one");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(sent.err, HasSubstr("warning: host name of --to '" + sender_to +
                                    "' is longer than the 24 bytes a MsgId holds: messages are "
                                    "addressed to '" + shared + "'"));
    // The collision the warning is about: the other host takes the message.
    Outcome taken = Zot({"receive", "--queue", kQueue, "--wait", "0"}, other_host);
    // The receive runs as the host ending in TWO and takes the message sent to the one ending in
    // ONE; the next lines check that it is warned about its own name.
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_EQ(taken.out, "for one");
    EXPECT_THAT(taken.err, HasSubstr("warning: this host's name (ZOTCOM_HOSTNAME) '" + other_host));

    Outcome refused = Zot({"--strict-host", "send", "--queue", kQueue, "--to", sender_to}, "NODEA", "x");
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_THAT(refused.err, HasSubstr("refused (--strict-host)"));
    // Here the option stands behind the subcommand and above in front of it; both places have to
    // work.
    Outcome refused_receive = Zot({"receive", "--queue", kQueue, "--wait", "0", "--strict-host"}, other_host);
    EXPECT_EQ(refused_receive.exit_code, 2);
    Outcome depth = Zot({"qm", "show", "--queue", kQueue, "--json"});
    // Depth 0 says two things: the first message was taken, and the refused send had put nothing.
    EXPECT_EQ(nlohmann::json::parse(depth.out)["depth"], 0) << depth.out;
    // A name of exactly 24 bytes is whole in the MsgId: nothing to say.
    Outcome exact = Zot({"--strict-host", "send", "--queue", kQueue, "--to", shared}, "NODEA", "x");
    EXPECT_EQ(exact.exit_code, 0) << exact.err;
    EXPECT_EQ(exact.err, "");
}

// ---------------------------------------------------------------------------------------------
// send and receive between processes.
// ---------------------------------------------------------------------------------------------

TEST_F(ZotcomCli, SendThenReceiveInAnotherProcessKeepsEveryByte) {
    // One send carries three payloads that go different ways: a short text file, a file that needs
    // several pieces, and standard input, named by "-", whose size is exactly one piece.
    DefineQueue();
    const std::string small = "hello from NODEA\n";
    const std::string split = RandomBytes(180001, 1);  // four pieces and the empty last one
    const std::string piped = RandomBytes(50000, 2);   // exactly one piece
    std::string a = File("small.txt", small);
    std::string b = File("split.bin", split);
    // The address is canonicalised as a sender does: nodeb reaches NODEB.
    Outcome sent = Zot({"send", "--queue", kQueue, "--to", "nodeb", a, b, "-"}, "NODEA", piped);
    // The receiver below runs as NODEB although the address was typed in small letters, so a match
    // proves the conversion.
    ASSERT_EQ(sent.exit_code, 0) << sent.err;

    // With --out the payloads go to numbered files in this directory and standard output carries
    // only their paths, one a line, in the order of reception.
    std::string out = dir_ + "/received";
    Outcome got = Zot({"receive", "--queue", kQueue, "--count", "3", "--wait", "5000", "--out", out},
                      "NODEB");
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(ReadFile(out + "/msg-000001"), small);
    // The second file is the one put together from its pieces, so a lost, doubled or misplaced
    // piece shows up here.
    EXPECT_TRUE(zottest::SameBytes(ReadFile(out + "/msg-000002"), split));
    EXPECT_TRUE(zottest::SameBytes(ReadFile(out + "/msg-000003"), piped));
    EXPECT_EQ(got.out, out + "/msg-000001\n" + out + "/msg-000002\n" + out + "/msg-000003\n");
}

TEST_F(ZotcomCli, ReceiveToStandardOutputWritesThePayloadOnly) {
    DefineQueue();
    // More than the 50000 bytes of one piece, so the output is a message put together again; the
    // random bytes would show any conversion on the way to standard output.
    const std::string payload = RandomBytes(70000, 3);
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", payload).exit_code, 0);
    Outcome got = Zot({"receive", "--queue", kQueue}, "NODEB");
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_TRUE(zottest::SameBytes(got.out, payload));
    // Nothing is said on success, so a script can treat text on standard error as a sign of
    // trouble.
    EXPECT_EQ(got.err, "");
}

TEST_F(ZotcomCli, ReceiveLeavesMessagesForOtherHosts) {
    DefineQueue();
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "for B").exit_code, 0);
    // The wait of 300 milliseconds runs out with status 3, because a message for another host does
    // not count as one.
    Outcome other = Zot({"receive", "--queue", kQueue, "--wait", "300"}, "NODEC");
    EXPECT_EQ(other.exit_code, 3) << other.err;
    EXPECT_THAT(other.err, HasSubstr("no message for NODEC"));
    // The failed receive by NODEC must not have removed or hidden the message.
    Outcome mine = Zot({"receive", "--queue", kQueue, "--wait", "5000"}, "NODEB");
    EXPECT_EQ(mine.exit_code, 0) << mine.err;
    EXPECT_EQ(mine.out, "for B");
}

TEST_F(ZotcomCli, ReceiveReportsFewerMessagesThanAskedFor) {
    DefineQueue();
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "one").exit_code, 0);
    Outcome o = Zot({"receive", "--queue", kQueue, "--count", "2", "--wait", "300"}, "NODEB");
    EXPECT_EQ(o.exit_code, 3);
    // The message that did come is written out although the command ends with 3: the status
    // reports the shortfall and the payload is not lost.
    EXPECT_EQ(o.out, "one");
    EXPECT_THAT(o.err, HasSubstr("received 1 of 2"));
    // --count 0 takes what there is and is content with it.
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB", "-"}, "NODEA", "two").exit_code, 0);
    // With 0 there is no number to fall short of, so running out of messages ends in success.
    Outcome all = Zot({"receive", "--queue", kQueue, "--count", "0", "--wait", "300"}, "NODEB");
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(all.out, "two");
}

TEST_F(ZotcomCli, SendOfAMissingFileSendsNothingAtAll) {
    DefineQueue();
    std::string good = File("good.txt", "good");
    // The readable file comes first on the command line. If files were sent as they are read, it
    // would be on the queue before the missing one is noticed.
    Outcome o = Zot({"send", "--queue", kQueue, "--to", "NODEB", good, dir_ + "/absent.txt"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_THAT(o.err, HasSubstr("absent.txt"));
    Outcome got = Zot({"receive", "--queue", kQueue, "--wait", "200"}, "NODEB");
    // Status 3, no message, is the proof that the good file was held back as well.
    EXPECT_EQ(got.exit_code, 3) << got.out;
}

TEST_F(ZotcomCli, QueueOperationFailureGivesReasonCodeAndName) {
    // No queue defined, and the queue manager defines none on first use: the open fails, and
    // the driver's reason reaches the user.
    const EnvChanges strict = {{"ZOTMQ_STRICT", "1"}};
    // Status 6 means the connection worked and the queue operation failed, unlike the 5 of a
    // refused connection. The queue's name has to be in the line because the reason code alone
    // does not say which queue is meant.
    Outcome sent =
        Zot({"send", "--queue", "ZOTCOM.UNDEFINED", "--to", "NODEB"}, "NODEA", "x", strict);
    EXPECT_EQ(sent.exit_code, 6) << sent.err;
    EXPECT_THAT(sent.err, HasSubstr("ZOTCOM.UNDEFINED"));
    EXPECT_THAT(sent.err, HasSubstr("2085 (MQRC_UNKNOWN_OBJECT_NAME)"));
    Outcome got =
        Zot({"receive", "--queue", "ZOTCOM.UNDEFINED", "--wait", "100"}, "NODEB", "", strict);
    EXPECT_EQ(got.exit_code, 6) << got.err;
    EXPECT_THAT(got.err, HasSubstr("2085 (MQRC_UNKNOWN_OBJECT_NAME)"));
}

// ---------------------------------------------------------------------------------------------
// listen: background reception in one process while another sends.
// ---------------------------------------------------------------------------------------------

TEST_F(ZotcomCli, ListenWritesEachMessageAndEndsCleanlyOnSigterm) {
    DefineQueue();
    std::string out = dir_ + "/listened";
    // The listener starts before the messages are sent, so they arrive while it is waiting and are
    // not simply found there.
    Process listener(Args({"listen", "--queue", kQueue, "--out", out}), Env("NODEB"), dir_);
    ASSERT_TRUE(listener.AwaitStderr("listening on queue", seconds(30))) << listener.Stderr();

    // A short payload, one of several pieces, and an empty one, which has to yield an empty file
    // and still count as a message.
    const std::vector<std::string> payloads = {"first", RandomBytes(120000, 4), ""};
    for (const std::string& p : payloads) {
        ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", p).exit_code, 0);
    }
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    // The files are numbered in order of arrival, so the third one appearing means all three have
    // been received. Its payload is empty, so its existence is all there is to wait for. If the
    // deadline passes, the checks below report what is missing.
    while (!fs::exists(out + "/msg-000003") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    listener.Signal(SIGTERM);
    // Ending destroys the connection, whose listener may be inside a 3 s receive.
    Outcome o = listener.Wait(seconds(20));
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("processed 3 message(s)"));
    for (size_t i = 0; i < payloads.size(); ++i) {
        char name[32];
        // The number is padded to six digits and starts at 1, so index 0 is compared with
        // /msg-000001.
        std::snprintf(name, sizeof name, "/msg-%06zu", i + 1);
        EXPECT_TRUE(zottest::SameBytes(ReadFile(out + name), payloads[i])) << name;
    }
}

TEST_F(ZotcomCli, ListenWithCountStopsByItselfAfterThatMany) {
    DefineQueue();
    for (const char* p : {"a", "b"}) {
        ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", p).exit_code, 0);
    }
    // Both messages are already waiting, so the listener has to stop on its count; the limit of 30
    // seconds catches one that goes on waiting.
    Outcome o = Zot({"listen", "--queue", kQueue, "--count", "2"}, "NODEB", "", {}, seconds(30));
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    // Without --separator nothing stands between two messages on standard output.
    EXPECT_EQ(o.out, "ab");
}

TEST_F(ZotcomCli, ListenOnUndefinedQueueFailsInsteadOfWaitingForever) {
    // ZOTMQ_STRICT keeps the queue from being defined by its first use. The failure happens inside
    // the listener, and the process has to end with 6 instead of listening to nothing.
    Outcome o = Zot({"listen", "--queue", "ZOTCOM.UNDEFINED"}, "NODEB", "",
                    {{"ZOTMQ_STRICT", "1"}}, seconds(30));
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 6) << o.err;
    EXPECT_THAT(o.err, HasSubstr("MQRC_UNKNOWN_OBJECT_NAME"));
}

// ---------------------------------------------------------------------------------------------
// roundtrip
// ---------------------------------------------------------------------------------------------

TEST_F(ZotcomCli, RoundtripChecksEveryByteAroundThePieceSize) {
    DefineQueue();
    // The sizes lie around the piece size of 50000: nothing, one byte, one below, exact, one above
    // and three full pieces. Six sizes with two messages each give the 12 counted below.
    Outcome o = Zot({"roundtrip", "--queue", kQueue, "--count", "2", "--size", "0", "1", "49999",
                     "50000", "50001", "150000"},
                    "NODEA", "", {}, seconds(120));
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("p50 ms"));
    EXPECT_THAT(o.out, HasSubstr("12 of 12 messages came back intact"));
    // A size of 50001 is the smallest that needs more than one piece, so its row says yes for
    // split, and 2 for the messages received.
    EXPECT_THAT(o.out, MatchesRegex("(.|\n)*50001 B +yes +2 (.|\n)*"));
}

TEST_F(ZotcomCli, RoundtripDropsWhatWasWaitingBeforeItStarted) {
    DefineQueue();
    // Addressed to NODEA, the host the roundtrip runs as. Left on the queue, it would be received
    // in place of the roundtrip's first message and make the comparison fail.
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEA"}, "NODEB", "stale").exit_code, 0);
    Outcome o = Zot({"roundtrip", "--queue", kQueue, "--count", "1", "--size", "10"});
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("dropped 1 message(s)"));
}

// Checks the fields a script would read. Two sizes with two messages each make 4 sent and 4
// intact; the stale message is counted as dropped and not among them.
TEST_F(ZotcomCli, RoundtripAsJsonHasStableFields) {
    DefineQueue();
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEA"}, "NODEB", "stale").exit_code, 0);
    Outcome o = Zot({"roundtrip", "--queue", kQueue, "--count", "2", "--size", "10", "60000", "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
    nlohmann::json doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["queue_manager"], "MONITOR_QM");
    EXPECT_EQ(doc["queue"], kQueue);
    EXPECT_EQ(doc["host"], "NODEA");
    EXPECT_EQ(doc["dropped"], 1);
    EXPECT_EQ(doc["sent"], 4);
    EXPECT_EQ(doc["intact"], 4);
    ASSERT_EQ(doc["sizes"].size(), 2u);
    EXPECT_EQ(doc["sizes"][1]["bytes"], 60000);
    // 60000 bytes are more than one piece, so this size counts as split, yet 2 received means
    // whole messages and not segments.
    EXPECT_EQ(doc["sizes"][1]["split"], true);
    EXPECT_EQ(doc["sizes"][1]["received"], 2);
    // Timings differ from run to run, so only the presence and the type of these fields can be
    // fixed.
    for (const char* field : {"p50_ms", "p99_ms", "messages_per_second", "mib_per_second"}) {
        EXPECT_TRUE(doc["sizes"][0][field].is_number()) << field;
    }
}

// ---------------------------------------------------------------------------------------------
// qm
// ---------------------------------------------------------------------------------------------

// Messages as a plain MQ program puts them (not through the driver): binary identifiers and the
// descriptor fields the driver never sets.
struct PlainMessage {
    std::string msg_id;    // 24 bytes
    // 24 bytes as well: PutPlain copies the full width of the descriptor field from this string,
    // so a shorter one must not be passed.
    std::string correl_id;
    std::string data;
};

// Talks to the store from inside the test process, without zotcom. It needs a queue that is
// already defined and a queue name of at most 48 bytes, the width of the object name field.
void PutPlain(const std::string& data_dir, const std::string& queue,
              const std::vector<PlainMessage>& messages) {
    // Changes the test process itself, since the MQI is called here and not in a child. Children
    // started later still get their values from Env, which sets ZOTMQ_DATA and removes MQSERVER on
    // its own.
    ASSERT_EQ(::setenv("ZOTMQ_DATA", data_dir.c_str(), 1), 0);
    ::unsetenv("MQSERVER");
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc = 0, reason = 0;
    // An empty name means the default queue manager, the one zotcom uses without --qm.
    MQCONN("", &hconn, &cc, &reason);
    ASSERT_EQ(cc, MQCC_OK) << reason;
    MQOD od = MQOD_DEFAULT;
    std::memcpy(od.ObjectName, queue.data(), queue.size());
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    MQOPEN(hconn, &od, MQOO_OUTPUT, &hobj, &cc, &reason);
    ASSERT_EQ(cc, MQCC_OK) << reason;
    for (const PlainMessage& m : messages) {
        // Built anew for each message, because MQPUT writes into the descriptor and the next
        // message would start with what it left there.
        MQMD md = MQMD_DEFAULT;
        std::memcpy(md.MsgId, m.msg_id.data(), sizeof md.MsgId);
        std::memcpy(md.CorrelId, m.correl_id.data(), sizeof md.CorrelId);
        std::memcpy(md.Format, MQFMT_STRING, sizeof md.Format);
        std::memcpy(md.ReplyToQ, "REPLY.Q", 7);
        md.MsgType = MQMT_REQUEST;
        md.Priority = 7;
        // MQ counts expiry in tenths of a second, so 6000 is ten minutes, long enough for the test
        // to read the messages before they expire.
        md.Expiry = 6000;
        MQPMO pmo = MQPMO_DEFAULT;
        MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(m.data.size()),
              const_cast<char*>(m.data.data()), &cc, &reason);
        ASSERT_EQ(cc, MQCC_OK) << reason;
    }
    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &reason);
    MQDISC(&hconn, &cc, &reason);
}

std::string HexOf(const std::string& bytes) {
    std::string hex;
    char two[3];
    // unsigned char matters: a signed byte such as 0x81 would widen to a negative int and print as
    // eight digits, of which the buffer keeps only two, both F.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    return hex;
}

// browse shows every field an operator reads, in a table that stays aligned for binary MsgIds;
// browse and receive pick messages by MsgId or CorrelId, and receive --any takes what the
// driver's receive (by host) never would.
TEST_F(ZotcomCli, MessagesOfPlainMqProgramsAreShownAndTaken) {
    DefineQueue();
    std::string first_id(24, '\0'), second_id(24, '\0'), first_correl(24, '\0'), second_correl(24, '\0');
    // Four byte ranges that cannot be mixed up: 80 to 97 is not text, 01 to 18 is control
    // characters, C0 to D7 is outside ASCII, and 40 to 57 is printable. A field shown in the place
    // of another, or printed raw, is noticed.
    for (int i = 0; i < 24; ++i) {
        first_id[i] = static_cast<char>(0x80 + i);
        second_id[i] = static_cast<char>(0x01 + i);
        first_correl[i] = static_cast<char>(0xC0 + i);
        second_correl[i] = static_cast<char>(0x40 + i);
    }
    // 5003 bytes, more than --bytes accepts, with a mark at the end. Finding the whole text below
    // shows that --max-bytes 0 sets no limit.
    const std::string big = std::string(5000, 'x') + "END";
    PutPlain(data_, kQueue, {{first_id, first_correl, big}, {second_id, second_correl, "second"}});

    Outcome json = Zot({"browse", "--queue", kQueue, "--json", "--max-bytes", "0"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const nlohmann::json first = nlohmann::json::parse(json.out)["messages"][0];
    EXPECT_EQ(first["msg_id"], HexOf(first_id));
    // The first MsgId holds no printable host name, so the host field falls back to the same
    // digits as the id.
    EXPECT_EQ(first["host"], HexOf(first_id));
    EXPECT_EQ(first["correl_id"], HexOf(first_correl));
    EXPECT_EQ(first["msg_type"], "REQUEST");
    EXPECT_EQ(first["format"], "MQSTR");
    EXPECT_EQ(first["priority"], 7);
    EXPECT_EQ(first["expiry"], 6000);
    EXPECT_EQ(first["reply_to_q"], "REPLY.Q");
    EXPECT_EQ(first["backout_count"], 0);
    EXPECT_EQ(first["first_bytes"], big);
    for (const char* field : {"reply_to_qmgr", "appl_identity_data", "put"}) EXPECT_TRUE(first.contains(field)) << field;

    // Every row's put time starts under its heading.
    Outcome table = Zot({"browse", "--queue", kQueue});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    std::istringstream rows(table.out);
    std::string heading, row;
    std::getline(rows, heading);
    const size_t put_at = heading.find("put (UTC)");
    // Each put time starts with a year of the form 20xx, so the blank in front of it is searched
    // for. The hexadecimal ids contain no blank, hence the first hit is the put column, one place
    // before its heading.
    for (int n = 0; n < 2 && std::getline(rows, row); ++n) EXPECT_EQ(row.find(" 20"), put_at - 1) << table.out;

    struct Pick {
        std::vector<std::string> args;
        std::string says;
    };
    // The first two picks run the same command to find two different lines in its output. The last
    // gives only 8 of the 48 digits and must match nothing: identifiers are compared whole, not by
    // their beginning.
    const std::vector<Pick> picks = {
        {{"-v", "browse", "--queue", kQueue, "--msgid", HexOf(first_id)},
         "  CorrelId         : X'" + HexOf(first_correl) + "'"},
        {{"-v", "browse", "--queue", kQueue, "--msgid", HexOf(first_id)}, "  ReplyToQ         : 'REPLY.Q'"},
        {{"browse", "--queue", kQueue, "--correlid", HexOf(second_correl)}, "1 message(s) on queue"},
        {{"browse", "--queue", kQueue, "--correlid", HexOf(second_correl).substr(0, 8)}, "0 message(s) on queue"},
    };
    for (const Pick& p : picks) {
        SCOPED_TRACE(::testing::PrintToString(p.args));
        Outcome o = Zot(p.args);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_THAT(o.out, HasSubstr(p.says));
    }
    // Not hexadecimal, an odd number of digits, and a prefix that is no digit: each is refused as
    // an argument error before a queue is searched.
    for (const char* bad : {"XYZ", "123", "0x12"}) {
        EXPECT_EQ(Zot({"browse", "--queue", kQueue, "--msgid", bad}).exit_code, 2) << bad;
        EXPECT_EQ(Zot({"receive", "--queue", kQueue, "--correlid", bad}).exit_code, 2) << bad;
    }
    // One more than the largest value accepted, 4096.
    EXPECT_EQ(Zot({"browse", "--queue", kQueue, "--bytes", "4097"}).exit_code, 2);

    // Not for this host: the driver's receive leaves them.
    EXPECT_EQ(Zot({"receive", "--queue", kQueue, "--wait", "0"}).exit_code, 3);
    // The message picked is the second on the queue, so the first is passed over and stays.
    Outcome by_correl = Zot({"receive", "--queue", kQueue, "--wait", "0", "--correlid", HexOf(second_correl)});
    EXPECT_EQ(by_correl.exit_code, 0) << by_correl.err;
    EXPECT_EQ(by_correl.out, "second");
    // The id belongs to the message just taken. The error speaks of a match and not of a host,
    // because the host played no part in this search.
    Outcome gone = Zot({"receive", "--queue", kQueue, "--wait", "0", "--msgid", HexOf(second_id)});
    EXPECT_EQ(gone.exit_code, 3);
    EXPECT_THAT(gone.err, HasSubstr("no message that matches on queue"));
    // --any drops the host condition and --count 0 goes on until the queue is empty; just the long
    // message is left to take.
    Outcome any = Zot({"receive", "--queue", kQueue, "--wait", "0", "--any", "--count", "0"});
    EXPECT_EQ(any.exit_code, 0) << any.err;
    EXPECT_EQ(any.out, big);
    EXPECT_EQ(Zot({"receive", "--queue", kQueue, "--wait", "0", "--any"}).exit_code, 3);
}

// An unloaded queue loads onto another with every descriptor field and every byte as it was
// (a split message among them); --purge moves, and only once the file is written.
// A message receive --any cannot write stays on its queue: it is taken under syncpoint and
// committed only once written.
TEST_F(ZotcomCli, ReceiveAnyLeavesAMessageItCannotWrite) {
    // Writing to /dev/full fails as on a full disk, which gives an output error without filling
    // anything.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    DefineQueue();
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "kept").exit_code, 0);
    // The shell is needed for the redirection, since Process itself connects standard output to a
    // file that can be written.
    Outcome full = zotcom_test::Run({"/bin/sh", "-c", std::string(ZOTCOM_BIN) + " receive --queue " + kQueue +
                                                          " --any --wait 0 > /dev/full"},
                                    Env("NODEA"), dir_);
    EXPECT_EQ(full.exit_code, 1) << full.err;
    EXPECT_THAT(full.err, HasSubstr("the message stays on queue " + std::string(kQueue)));
    Outcome taken = Zot({"receive", "--queue", kQueue, "--any", "--wait", "0"});
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
    // The message is received whole by the next command, so the failed one took it back
    // completely.
    EXPECT_EQ(taken.out, "kept");
}

TEST_F(ZotcomCli, QmUnloadAndLoadKeepEveryField) {
    DefineQueue();
    DefineQueue("ZOTCOM.COPY");
    // This message carries a priority, an expiry, a reply queue and binary ids, so the comparison
    // after loading covers fields the driver's own messages leave at their defaults.
    PutPlain(data_, kQueue, {{std::string(24, '\x81'), std::string(24, '\x42'), "plain"}});
    const std::string big = RandomBytes(120000, 9);
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", big).exit_code, 0);
    const std::string file = dir_ + "/unload.txt";
    Outcome unloaded = Zot({"qm", "unload", "--queue", kQueue, "--file", file});
    ASSERT_EQ(unloaded.exit_code, 0) << unloaded.err;
    Outcome loaded = Zot({"qm", "load", "--queue", "ZOTCOM.COPY", "--file", file});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    // One plain message and the four segments of the 120000 bytes.
    EXPECT_THAT(loaded.out, HasSubstr("loaded 5 message(s)"));
    auto messages = [&](const std::string& queue) {
        Outcome o = Zot({"browse", "--queue", queue, "--json", "--max-bytes", "0"});
        return nlohmann::json::parse(o.out)["messages"];
    };
    // Compares the JSON of all messages as a whole, put times and ids included, so a load that
    // stamps its own values on them would fail here.
    EXPECT_EQ(messages(kQueue), messages("ZOTCOM.COPY"));
    // The segments are not only copied but still fit together: a receive on the copy builds the
    // message again from them.
    Outcome got = Zot({"receive", "--queue", "ZOTCOM.COPY", "--wait", "0"}, "NODEB");
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_TRUE(got.out == big) << "the split message came back different";

    // A move that cannot write its file leaves the queue as it was.
    Outcome unwritable = Zot({"qm", "unload", "--queue", kQueue, "--purge", "--file", dir_ + "/no/such/f"});
    EXPECT_EQ(unwritable.exit_code, 1);
    EXPECT_THAT(unwritable.err, HasSubstr("the messages stay on queue"));
    // All five are still there, so the removal had not begun, or was taken back, when the file
    // could not be written.
    EXPECT_EQ(messages(kQueue).size(), 5u);
    Outcome moved = Zot({"qm", "unload", "--queue", kQueue, "--purge"});
    ASSERT_EQ(moved.exit_code, 0) << moved.err;
    EXPECT_EQ(messages(kQueue).size(), 0u);
    // Without --file the unload goes to standard output, and it has to be the same text, byte for
    // byte, as the file written earlier from the same messages.
    EXPECT_EQ(moved.out, ReadFile(file));

    // A file that is not whole loads nothing.
    const std::string text = ReadFile(file);
    std::string bad_field = text;
    // The search text is 10 characters long, which is the number replaced, so one digit changes
    // and the rest of the file stays whole. The plain message has priority 7, so the first hit
    // lies in one of the segments behind it.
    bad_field.replace(bad_field.find("Priority 0"), 10, "Priority x");
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"hello\n", "not a zotcom unload file"},
        {text.substr(0, text.size() / 2), ""},
        {bad_field, "bad field Priority"},
    };
    for (const auto& [content, says] : bad) {
        Outcome o = Zot({"qm", "load", "--queue", kQueue, "--file", File("bad.txt", content)});
        EXPECT_EQ(o.exit_code, 1) << o.err;
        EXPECT_THAT(o.err, HasSubstr(says));
        EXPECT_THAT(o.err, HasSubstr("nothing was loaded"));
    }
    // Messages in front of the damaged place must not have been loaded either, so the queue is
    // still empty after all three attempts.
    EXPECT_EQ(messages(kQueue).size(), 0u);
}

// send --lines: a message per line of standard input (the last one without its newline too,
// an empty line an empty message); a failed put says how many went before it.
TEST_F(ZotcomCli, SendLinesSendsAMessagePerLine) {
    Outcome d = Zot({"qm", "define", "--queue", kQueue, "--max-depth", "4"});
    ASSERT_EQ(d.exit_code, 0) << d.err;
    // Four lines for a queue of depth 4: the empty third line counts, and the last has no newline.
    // The send fits exactly.
    Outcome sent = Zot({"send", "--queue", kQueue, "--to", "NODEB", "--lines"}, "NODEA", "one\ntwo\n\nfour");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    Outcome got = Zot({"receive", "--queue", kQueue, "--count", "4", "--separator", "|"}, "NODEB");
    EXPECT_EQ(got.exit_code, 0) << got.err;
    // The two bars in a row are the empty message between its neighbours' separators.
    EXPECT_EQ(got.out, "one|two||four|");
    Outcome full = Zot({"send", "--queue", kQueue, "--to", "NODEB", "--lines"}, "NODEA", "1\n2\n3\n4\n5\n6\n");
    EXPECT_EQ(full.exit_code, 6);
    EXPECT_THAT(full.err, HasSubstr("send of line 5 of standard input"));
    EXPECT_THAT(full.err, HasSubstr("2053 (MQRC_Q_FULL); 4 line(s) before it were sent"));
    // Lines come from standard input only, so naming a file as well is a usage error.
    EXPECT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB", "--lines", "file"}).exit_code, 2);
}

TEST_F(ZotcomCli, QmQueuesAsJsonHasStableFields) {
    DefineQueue();
    ASSERT_EQ(Zot({"qm", "define", "--queue", "ZOTCOM.OTHER", "--max-depth", "7", "--max-length", "1000"}).exit_code, 0);
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "1").exit_code, 0);
    Outcome o = Zot({"qm", "queues", "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    nlohmann::json doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["queue_manager"], "MONITOR_QM");
    EXPECT_THAT(doc["location"].get<std::string>(), HasSubstr(data_));
    // The list is in order of name and not of definition: ZOTCOM.OTHER was defined second and
    // comes first. The limits of ZOTCOM.TEST are the defaults.
    EXPECT_EQ(doc["queues"], nlohmann::json::parse(R"([
        {"name": "ZOTCOM.OTHER", "depth": 0, "max_depth": 7, "max_length": 1000},
        {"name": "ZOTCOM.TEST", "depth": 1, "max_depth": 5000, "max_length": 4194304}])"));
}

TEST_F(ZotcomCli, QmListsDepthAndPurges) {
    DefineQueue();
    Outcome again = Zot({"qm", "define", "--queue", kQueue});
    // Defining a queue twice is an error, so the existing definition is neither changed nor
    // silently accepted.
    EXPECT_EQ(again.exit_code, 8);
    EXPECT_THAT(again.err, HasSubstr("already"));
    for (const char* p : {"1", "2"}) {
        ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", p).exit_code, 0);
    }
    Outcome list = Zot({"qm", "queues"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_THAT(list.out, MatchesRegex("(.|\n)*ZOTCOM\\.TEST +2 (.|\n)*"));
    Outcome purge = Zot({"qm", "purge", "--queue", kQueue});
    ASSERT_EQ(purge.exit_code, 0) << purge.err;
    EXPECT_THAT(purge.out, HasSubstr("2"));
    // Status 3 confirms from the receiver's side that the purge left nothing.
    EXPECT_EQ(Zot({"receive", "--queue", kQueue, "--wait", "100"}, "NODEB").exit_code, 3);
}

// Messages a unit of work holds keep a queue from being purged or deleted with its messages,
// as MQ refuses: here an MQPUT1 under syncpoint, which leaves no handle open. Once committed,
// the purge goes through.
TEST_F(ZotcomCli, QmPurgeAndDeleteAreRefusedWhileMessagesAreUncommitted) {
    DefineQueue();
    // The MQI calls below run in the test process and hold a unit of work open while zotcom,
    // another process, tries to purge.
    ASSERT_EQ(::setenv("ZOTMQ_DATA", data_.c_str(), 1), 0);
    ::unsetenv("MQSERVER");
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc = 0, reason = 0;
    MQCONN("", &hconn, &cc, &reason);
    ASSERT_EQ(cc, MQCC_OK) << reason;
    MQOD od = MQOD_DEFAULT;
    std::memcpy(od.ObjectName, kQueue, std::strlen(kQueue));
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    // The put stays uncommitted until MQCMIT. It is not yet visible to a receiver, but the queue
    // must not be emptied under it.
    pmo.Options = MQPMO_SYNCPOINT;
    char data[] = "held";
    MQPUT1(hconn, &od, &md, &pmo, 4, data, &cc, &reason);
    ASSERT_EQ(cc, MQCC_OK) << reason;
    // Runs both commands against the same held message. The second word of each pair goes into the
    // sentence expected from that command.
    for (const auto& [args, done] : {std::pair<std::vector<std::string>, std::string>{
                                         {"qm", "purge", "--queue", kQueue}, "purged"},
                                     {{"qm", "delete", "--queue", kQueue, "--purge"}, "deleted"}}) {
        Outcome refused = Zot(args);
        EXPECT_EQ(refused.exit_code, 8) << args[1];
        EXPECT_THAT(refused.err, HasSubstr("has 1 uncommitted message(s) in units of work; it is not " + done +
                                           " (MQRC_Q_NOT_EMPTY, 2055"));
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
    MQCMIT(hconn, &cc, &reason);
    ASSERT_EQ(cc, MQCC_OK) << reason;
    // Disconnecting comes after the commit. MQDISC ends the connection, and nothing of this
    // process is then left in the way of the purge.
    MQDISC(&hconn, &cc, &reason);
    Outcome purged = Zot({"qm", "purge", "--queue", kQueue});
    EXPECT_EQ(purged.exit_code, 0) << purged.err;
    // Exactly one message was purged: the commit made it an ordinary message, and the two refused
    // commands had not removed it.
    EXPECT_EQ(purged.out, "purged 1 message(s) from queue ZOTCOM.TEST\n");
}

TEST_F(ZotcomCli, QmDefinedLimitsAreEnforced) {
    Outcome d = Zot({"qm", "define", "--queue", kQueue, "--max-depth", "1"});
    ASSERT_EQ(d.exit_code, 0) << d.err;
    // The first message reaches the limit of 1 and is accepted; it is the next one that finds the
    // queue full.
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "1").exit_code, 0);
    Outcome full = Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "2");
    EXPECT_EQ(full.exit_code, 6);
    EXPECT_THAT(full.err, HasSubstr("2053 (MQRC_Q_FULL)"));
}

TEST_F(ZotcomCli, FailedSendLeavesNothingAndQmPurgesOtherProgramsSegments) {
    CheckFailedSendLeavesNothingAndOrphansAreCleared({}, "");
}

TEST_F(ZotcomCli, QueueManagersAreCreatedExplicitly) {
    CheckQueueManagersAreCreatedExplicitly({}, "NOSUCH.QM");
    // The machine-local store keeps a queue manager in one file named after it, so the file is the
    // visible trace of the create.
    EXPECT_TRUE(fs::exists(data_ + "/NOSUCH.QM.qmgr.db"));
}

// Read-only commands leave no trace of a data directory that is not there; the default queue
// manager is made by its first use, so that the first send works with nothing set up.
TEST_F(ZotcomCli, OnlyCreatingCommandsCreate) {
    const std::string missing = dir_ + "/no/such/dir";
    EnvChanges env = {{"ZOTMQ_DATA", missing}};
    Outcome list = ZotOn(env, "", {"qm", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    // A directory that does not exist is an empty list and not an error, since there is nothing
    // wrong with having no queue managers yet.
    EXPECT_EQ(list.out, "0 queue manager(s) in " + missing + "\n");
    for (std::vector<std::string> args : {std::vector<std::string>{"qm", "queues"},
                                           {"browse", "--queue", kQueue},
                                           {"qm", "show", "--queue", kQueue},
                                           {"qm", "purge", "--queue", kQueue},
                                           {"qm", "delete", "--queue", kQueue}}) {
        Outcome o = ZotOn(env, "", args);
        EXPECT_EQ(o.exit_code, 8) << args[1];
        EXPECT_THAT(o.err, HasSubstr("MONITOR_QM does not exist in " + missing));
    }
    // Checks the topmost missing directory: had a command made any part of the path, this one
    // would exist.
    EXPECT_FALSE(fs::exists(dir_ + "/no"));
    EnvChanges define_on_open = env;
    define_on_open["ZOTMQ_STRICT"] = "0";  // the queue too, not only the manager
    Outcome sent = ZotOn(define_on_open, "", {"send", "--queue", kQueue, "--to", "NODEB"}, "x");
    // With the same missing directory, the send creates the path, the default queue manager and
    // the queue, all in one command.
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(fs::exists(missing + "/MONITOR_QM.qmgr.db"));
    Outcome json = ZotOn(env, "", {"qm", "list", "--json"});
    // Compared as a whole document, so the list holds only the default queue manager and no extra
    // field slips in.
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(
        R"({"store": "file", "data_dir": ")" + missing + R"(", "queue_managers": ["MONITOR_QM"]})"));
}

TEST_F(ZotcomCli, BrowseShowAlterAndDeleteAQueue) {
    CheckQueueAdministration({}, "");
}


// The script has to be usable as it is printed. One transaction from BEGIN to COMMIT means that a
// failure halfway leaves no partial tables, and the version row is inside it, so tables and
// version come together.
TEST_F(ZotcomCli, QmSchemaPrintsAScriptThatAlsoRecordsTheVersion) {
    Outcome o = Zot({"qm", "schema"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("CREATE TABLE IF NOT EXISTS zotmq_msg"));
    // Without the version row, sessions with ZOTMQ_PG_SCHEMA=manual refuse the database.
    EXPECT_THAT(o.out, MatchesRegex("BEGIN;\n(.|\n)*INSERT INTO zotmq_schema \\(version\\) VALUES \\([0-9]+\\);\n"
                                    "COMMIT;\n"));
    EXPECT_EQ(o.err, "");
}

TEST_F(ZotcomCli, QmSchemaInstallWithoutAServerIsRefused) {
    struct Case {
        const char* name;
        EnvChanges env;
        const char* error;
    };
    // Three ways to lack a server: none named, a name that cannot be read, and an address that
    // does not answer. They share status 8, and the text tells them apart.
    const Case cases[] = {
        {"no MQSERVER: a machine-local queue manager", {}, "only on a PostgreSQL server"},
        {"MQSERVER that is not CHANNEL/TCP/host(port)", {{"MQSERVER", "nonsense"}}, "MQSERVER is not"},
        {"nothing listens at MQSERVER",
         {{"MQSERVER", "ZOT.SVRCONN/TCP/127.0.0.1(" + std::to_string(ClosedPort()) + ")"},
          {"PGCONNECT_TIMEOUT", "5"}},
         "cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Zot({"qm", "schema", "--install"}, "NODEA", "", c.env);
        EXPECT_EQ(o.exit_code, 8) << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.error));
        // A failed install must not claim success on standard output, which a script might be
        // reading.
        EXPECT_THAT(o.out, Not(HasSubstr("installed")));
    }
}

// Both ways an administrator installs the tables (the command, and the printed script through
// psql) leave a database that queue managers running with ZOTMQ_PG_SCHEMA=manual accept. Each
// uses a schema of its own, so that the install really creates the tables.
TEST_F(ZotcomCli, QmSchemaInstallsTablesThatManualModeAccepts) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    const char* psql = "/usr/bin/psql";
    if (::access(psql, X_OK) != 0) GTEST_SKIP() << "no psql to prepare the schemas";
    // Starts from the server's variables and lets the case's own entries win, so a test can change
    // one setting and keep the rest.
    auto with = [&](EnvChanges extra) {
        EnvChanges env = *server;
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    };
    auto sql = [&](const std::string& statements) {
        // -X leaves the user's psql start file out, and ON_ERROR_STOP makes psql end with a
        // failure status at the first error; by default it would carry on and could report
        // success.
        return zotcom_test::Run({psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", statements}, with({}), dir_);
    };
    // The server is shared and outlives the test, so pid and time in the name keep parallel and
    // earlier runs apart.
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(std::time(nullptr) % 100000);
    const std::string by_command = "zotcom_schema_cmd_" + tag;
    const std::string by_psql = "zotcom_schema_psql_" + tag;
    Outcome made = sql("CREATE SCHEMA " + by_command + "; CREATE SCHEMA " + by_psql);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The destructor drops the schemas on each way out of the test, including the early return of
    // a failed ASSERT_.
    struct DropSchemas {
        std::function<void()> drop;
        ~DropSchemas() { drop(); }
    } cleanup{[&] { sql("DROP SCHEMA IF EXISTS " + by_command + ", " + by_psql + " CASCADE"); }};

    auto in = [&](const std::string& schema, EnvChanges extra = {}) {
        // Makes the given schema the only one searched, so the tables are created and looked for
        // there and copies elsewhere on the server stay out of sight.
        extra["PGOPTIONS"] = "-c search_path=" + schema;
        return with(extra);
    };
    const EnvChanges manual = {{"ZOTMQ_PG_SCHEMA", "manual"}};
    const std::vector<std::string> define = {ZOTCOM_BIN, "qm", "define", "--queue", kQueue};

    Outcome before = zotcom_test::Run(define, in(by_command, manual), dir_);
    // Run before the install to show that manual mode does refuse an empty schema; without this,
    // the success afterwards would prove nothing.
    EXPECT_EQ(before.exit_code, 8);
    EXPECT_THAT(before.err, HasSubstr("not installed"));
    // The second round installs over existing tables and must succeed as well, so an administrator
    // can repeat the command.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "first install" : "second install: nothing left to do");
        Outcome installed = zotcom_test::Run({ZOTCOM_BIN, "qm", "schema", "--install"}, in(by_command), dir_);
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
        EXPECT_THAT(installed.out, HasSubstr("installed"));
    }
    Outcome after = zotcom_test::Run(define, in(by_command, manual), dir_);
    EXPECT_EQ(after.exit_code, 0) << after.err;

    Outcome script = Zot({"qm", "schema"});
    ASSERT_EQ(script.exit_code, 0) << script.err;
    // The script goes to psql through standard input, the way it would be piped by hand, into the
    // schema that the command has not touched.
    Outcome ran = zotcom_test::Run({psql, "-X", "-q", "-v", "ON_ERROR_STOP=1"}, in(by_psql), dir_, script.out);
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    Outcome accepted = zotcom_test::Run(define, in(by_psql, manual), dir_);
    EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
}

// A queue-manager name no other test (nor an earlier run) uses on the shared server.
std::string FreshQmName(const char* what) {
    // The number changes with the second and repeats after 100000 of them, a bit over a day;
    // together with the pid that keeps names of different runs apart and still short enough for a
    // queue-manager name.
    return std::string("ZC.") + what + "." + std::to_string(::getpid()) + "." +
           std::to_string(std::time(nullptr) % 100000);
}

TEST_F(ZotcomCli, PgFailedSendLeavesNothingAndOrphansAreShownAndCleared) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    CheckFailedSendLeavesNothingAndOrphansAreCleared(*server, FreshQmName("ORPHANS"));
}

// Each way a remote queue manager cannot be used ends in one line that gives the server's
// reason and what to do, never only "MQCONN reason 2059", and never a password.
TEST_F(ZotcomCli, PgRefusedConnectionNamesTheCauseAndWhatToDo) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    const char* psql = "/usr/bin/psql";
    if (::access(psql, X_OK) != 0) GTEST_SKIP() << "no psql to prepare an empty schema";
    auto with = [&](EnvChanges extra) {
        EnvChanges env = *server;
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    };
    const std::string empty_schema = "zotcom_empty_" + std::to_string(::getpid());
    Outcome made = zotcom_test::Run({psql, "-X", "-q", "-c", "CREATE SCHEMA " + empty_schema}, with({}), dir_);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    struct DropSchema {
        std::function<void()> drop;
        ~DropSchema() { drop(); }
    } cleanup{[&] {
        zotcom_test::Run({psql, "-X", "-q", "-c", "DROP SCHEMA IF EXISTS " + empty_schema + " CASCADE"},
                         with({}), dir_);
    }};
    // An empty password file makes the client find no password. libpq ignores and warns about a
    // file that others can read, hence the mode of 0600: the case is then about the missing
    // password alone.
    const std::string no_password = File("empty.pgpass", "");
    ::chmod(no_password.c_str(), 0600);
    // Read in advance so that the loop below can check that the real password appears in none of
    // the error lines.
    const std::string password_file = server->count("PGPASSFILE") && (*server)["PGPASSFILE"]
                                          ? ReadFile(*(*server)["PGPASSFILE"])
                                          : std::string();

    struct Case {
        const char* name;
        EnvChanges env;
        std::string cause;
        std::string advice;
        // The default for cases that do not name a reason; only the missing password is a matter
        // of authorisation and gives 2035.
        const char* reason = "2059 (MQRC_Q_MGR_NOT_AVAILABLE)";
    };
    // Each case damages one setting and keeps the rest of the working server's environment, so the
    // cause reported can only be that one.
    const std::vector<Case> cases = {
        {"no such database", {{"PGDATABASE", "zotcom_no_such_db"}},
         "database \"zotcom_no_such_db\" does not exist", "create the database, or set PGDATABASE"},
        {"no password", {{"PGPASSFILE", no_password}}, "no password supplied",
         "give the user's password in a password file (PGPASSFILE)", "2035 (MQRC_NOT_AUTHORIZED)"},
        {"no CREATE right where the tables would go", {{"PGOPTIONS", "-c search_path=information_schema"}},
         "permission denied for schema information_schema", "grant the user CREATE on its schema"},
        {"manual schema without tables",
         {{"PGOPTIONS", "-c search_path=" + empty_schema}, {"ZOTMQ_PG_SCHEMA", "manual"}},
         "not installed", "install the tables with: zotcom qm schema --install"},
        {"unknown schema mode", {{"ZOTMQ_PG_SCHEMA", "bogus"}},
         "ZOTMQ_PG_SCHEMA=bogus is refused: it takes auto", "unset it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Zot({"--qm", FreshQmName("REFUSED"), "send", "--queue", kQueue, "--to", "NODEB"},
                        "NODEA", "payload", with(c.env), seconds(30));
        EXPECT_EQ(o.exit_code, 5) << o.err;
        EXPECT_THAT(o.err, HasSubstr(std::string("MQCONN reason ") + c.reason + ": "));
        EXPECT_THAT(o.err, HasSubstr(c.cause));
        // The semicolon is part of the check: the cause comes first and the advice follows it in
        // the same line.
        EXPECT_THAT(o.err, HasSubstr("; " + c.advice));
        // PostgreSQL adds a line beginning this way to show the place in an SQL statement, which
        // is of no use to someone who typed a zotcom command.
        EXPECT_THAT(o.err, Not(HasSubstr("LINE ")));
        // The queue manager's own word (a refused login, a setting it cannot read) is folded
        // into zotcom's one line.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        if (!password_file.empty()) {
            // The password is the last of the fields separated by colons in a password file. The
            // trailing newline has to go, or the search would look for text that cannot stand
            // inside a single line.
            std::string password = password_file.substr(password_file.find_last_of(':') + 1);
            while (!password.empty() && password.back() == '\n') password.pop_back();
            if (!password.empty()) {
                EXPECT_THAT(o.err, Not(HasSubstr(password)));
            }
        }
    }
    // The administration commands refuse an unknown schema mode as well.
    Outcome list = Zot({"qm", "queues"}, "NODEA", "", with({{"ZOTMQ_PG_SCHEMA", "bogus"}}));
    // Administration reports the same fault with its own status, 8 instead of 5.
    EXPECT_EQ(list.exit_code, 8) << list.err;
    EXPECT_THAT(list.err, HasSubstr("ZOTMQ_PG_SCHEMA=bogus is refused: it takes auto"));
}

TEST_F(ZotcomCli, PgQueueManagersAreCreatedExplicitly) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    CheckQueueManagersAreCreatedExplicitly(*server, FreshQmName("CREATE"));
    // The remote listing names the server and the database.
    Outcome list = Zot({"qm", "list", "--json"}, "NODEA", "", *server);
    ASSERT_EQ(list.exit_code, 0) << list.err;
    nlohmann::json doc = nlohmann::json::parse(list.out);
    EXPECT_EQ(doc["store"], "postgres");
    // Server and port are written in MQ's form, host(port), built here from the variables the
    // client was given.
    EXPECT_EQ(doc["server"], (*server)["PGHOST"].value_or("") + "(" + (*server)["PGPORT"].value_or("") + ")");
    EXPECT_FALSE(doc["database"].get<std::string>().empty());
}

// The administration that needs no queue manager goes down MQSERVER's connection-name list as
// a connect does: past an address where nothing listens, to the server that answers.
TEST_F(ZotcomCli, PgListAndSchemaInstallTakeTheWholeConnectionNameList) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    // The address that refuses comes first in the list. A command that tries only the first entry
    // would fail here.
    const std::string dead = "127.0.0.1(" + std::to_string(ClosedPort()) + ")";
    const std::string live = (*server)["PGHOST"].value_or("") + "(" + (*server)["PGPORT"].value_or("") + ")";
    EnvChanges env = *server;
    env["MQSERVER"] = "ZOT.SVRCONN/TCP/" + dead + "," + live;
    Outcome list = Zot({"qm", "list", "--json"}, "NODEA", "", env);
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // The listing names the address that answered and not the whole list, so the user sees which
    // server the answer came from.
    EXPECT_EQ(nlohmann::json::parse(list.out)["server"], live);
    Outcome installed = Zot({"qm", "schema", "--install"}, "NODEA", "", env);
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    // The install message, in contrast, repeats the connection-name list as it was given.
    EXPECT_THAT(installed.out, HasSubstr("installed the store's tables for queue manager MONITOR_QM at " + dead +
                                         "," + live));
}

// The name is fixed because the store is a fresh directory; the PostgreSQL test below needs a new
// one for each run.
TEST_F(ZotcomCli, QmStatusAndDeleteQm) { CheckStatusAndDeleteQm({}, "STATUS.QM"); }

TEST_F(ZotcomCli, PgQmStatusAndDeleteQm) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    CheckStatusAndDeleteQm(*server, FreshQmName("STATUS"));
}

// The file store stays as large as its fullest moment until compacted; the PostgreSQL store
// leaves that to the server and says so.
TEST_F(ZotcomCli, QmCompactGivesBackTheRoomOfDrainedMessages) {
    DefineQueue();
    // Smaller than one piece, so each send is a single message. Fifty of them are 2000000 bytes of
    // payload, enough to dwarf what an empty store needs.
    const std::string big = RandomBytes(40000, 7);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", big).exit_code, 0);
    }
    // The purge empties the queue but leaves the file at its size, which is what there is to give
    // back.
    ASSERT_EQ(Zot({"qm", "purge", "--queue", kQueue}).exit_code, 0);
    Outcome compacted = Zot({"qm", "compact"});
    ASSERT_EQ(compacted.exit_code, 0) << compacted.err;
    long long before = 0, after = 0;
    const size_t at = compacted.out.find("took ");
    ASSERT_NE(at, std::string::npos) << compacted.out;
    // Reading starts at the word found above, so the text in front of it may change. Both numbers
    // have to be there, hence the 2.
    ASSERT_EQ(std::sscanf(compacted.out.c_str() + at, "took %lld bytes and take %lld", &before, &after), 2)
        << compacted.out;
    // The old size must exceed the 2000000 bytes of payload, which shows that the purge had not
    // shrunk the file; the new one must be below a tenth of it.
    EXPECT_GT(before, 50 * 40000LL);
    EXPECT_LT(after, before / 10) << compacted.out;
    // The size that the command reports is held against the file itself.
    EXPECT_EQ(fs::file_size(data_ + "/MONITOR_QM.qmgr.db"), static_cast<uintmax_t>(after));
    // Nothing is lost by it.
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "NODEA", "kept").exit_code, 0);
    ASSERT_EQ(Zot({"qm", "compact"}).exit_code, 0);
    Outcome received = Zot({"receive", "--queue", kQueue}, "NODEB");
    EXPECT_EQ(received.out, "kept");

    std::optional<EnvChanges> server = PgServerEnv();
    // Returns without a skip, so the checks on the file store above still count as a passed test
    // when there is no server.
    if (!server) return;
    const std::string qm = FreshQmName("COMPACT");
    ASSERT_EQ(Zot({"--qm", qm, "qm", "create"}, "NODEA", "", *server).exit_code, 0);
    Outcome pg = Zot({"--qm", qm, "qm", "compact"}, "NODEA", "", *server);
    EXPECT_EQ(pg.exit_code, 0) << pg.err;
    EXPECT_THAT(pg.out, HasSubstr("nothing to compact: the server's autovacuum"));
}

TEST_F(ZotcomCli, PgBrowseShowAlterAndDeleteAQueue) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    CheckQueueAdministration(*server, FreshQmName("ADMIN"));
}

// Without MQSERVER, a queue-manager name of the host(port) form reaches the default queue
// manager of the server there, as README says.
TEST_F(ZotcomCli, PgHostPortQueueManagerNameReachesThatServer) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    EnvChanges env = *server;
    const std::string mqserver = env["MQSERVER"].value_or("");
    // MQSERVER is CHANNEL/TCP/host(port), and what follows the last slash is the address, used
    // here as the queue-manager name. The variable is then removed, so the name alone has to lead
    // to the server.
    const std::string address = mqserver.substr(mqserver.find_last_of('/') + 1);
    env["MQSERVER"] = std::nullopt;
    // The default queue manager of the server is shared by all its users, so the queue carries the
    // pid in its name and is deleted at the end of the test.
    const std::string queue = "ZC.HOSTPORT." + std::to_string(::getpid());
    Outcome defined = Zot({"qm", "define", "--queue", queue}, "NODEA", "", *server);
    ASSERT_EQ(defined.exit_code, 0) << defined.err;
    Outcome sent = ZotOn(env, address, {"send", "--queue", queue, "--to", "NODEB"}, "over there");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    // It is on the server, in its MONITOR_QM, and nowhere on this machine.
    Outcome depth = Zot({"qm", "show", "--queue", queue, "--json"}, "NODEA", "", *server);
    ASSERT_EQ(depth.exit_code, 0) << depth.err;
    // Asked through MQSERVER and not through the name, so the two ways are shown to reach the same
    // queue.
    EXPECT_EQ(nlohmann::json::parse(depth.out)["depth"], 1);
    // Nothing in this test has made the data directory, so its absence shows that the send did not
    // fall back to a local queue manager with an odd name.
    EXPECT_FALSE(fs::exists(data_));
    Outcome got = ZotOn(env, address, {"receive", "--queue", queue, "--wait", "5000"}, "", "NODEB");
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, "over there");
    EXPECT_EQ(Zot({"qm", "delete", "--queue", queue}, "NODEA", "", *server).exit_code, 0);
}

}  // namespace
}  // namespace zotcom_test

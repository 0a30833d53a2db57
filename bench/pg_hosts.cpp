// Row 8: the PostgreSQL store with many hosts at once, against a hand-written libpq queue on the
// same server in the same run. Every host is a process of its own (zot_pghost) that sends to
// itself on one shared queue, one message at a time; all hosts start together and run for the
// same time. Figure: messages (or bytes) per second of all hosts together.
//
// pghosts/<server>/<path>/<hosts>   1 KB messages, persistent; path: bare (the libpq queue:
//                                   INSERT + NOTIFY, then DELETE of a row chosen FOR UPDATE
//                                   SKIP LOCKED, the session LISTENing), mqi (MQPUT + MQGET
//                                   through libmqm), mqisync (the same with the get under
//                                   syncpoint and an MQCMIT: what the module makes the MQI do)
//                                   or driver (the module's PutComMessage + GetComMessage)
// pgseg/<server>/<path>             8 MiB messages of incompressible bytes, one host, durable
//                                   on both sides: bare (the same 50000-byte rows written in one
//                                   pipelined transaction to a logged table, taken by one
//                                   DELETE ... RETURNING) or driver (the module's segments, one
//                                   unit of work, on a queue defined persistent)
//
// <server>: durable (fsync, full_page_writes and synchronous_commit at PostgreSQL's defaults;
// the env file in ZOTBENCH_PG_DURABLE_ENV, else the PG* settings of the environment) or fast
// (all three off; the env file in ZOTBENCH_PG_FAST_ENV). scripts/bench.sh starts both. A row
// whose server is missing, or whose settings are not what its name says, is skipped.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "bench/common.h"
#include "bench/mqi_util.h"

extern char** environ;

namespace zotbench {
namespace {

constexpr char kQm[] = "ZOTBENCH.QM";
constexpr char kQueue[] = "BENCH.HOSTS";
constexpr char kSegQueue[] = "BENCH.HOSTS.SEG";
constexpr char kTable[] = "zotbench_hosts";
constexpr char kSegTable[] = "zotbench_hosts_seg";
constexpr long kLarge = 8L << 20;

using EnvMap = std::map<std::string, std::string>;

// The settings a client needs for `server` ("durable" or "fast"); false when there is none.
bool ServerEnv(const std::string& server, EnvMap* env, std::string* why) {
    const std::string file = EnvOr(server == "fast" ? "ZOTBENCH_PG_FAST_ENV" : "ZOTBENCH_PG_DURABLE_ENV", "");
    env->clear();
    if (!file.empty()) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("export ", 0) != 0) continue;
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
                value = value.substr(1, value.size() - 2);
            (*env)[line.substr(7, eq - 7)] = value;
        }
    } else if (server == "durable") {
        for (const char* k : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSFILE", "PGSSLMODE"}) {
            const std::string v = EnvOr(k, "");
            if (!v.empty()) (*env)[k] = v;
        }
        const std::string mq = EnvOr("ZOTBENCH_MQSERVER", EnvOr("ZOT_PG_MQSERVER", ""));
        if (!mq.empty()) (*env)["ZOT_PG_MQSERVER"] = mq;
    }
    if (env->count("PGHOST") == 0 || env->count("ZOT_PG_MQSERVER") == 0) {
        *why = "no " + server + " PostgreSQL server (scripts/bench.sh starts one)";
        return false;
    }
    (*env)["MQSERVER"] = (*env)["ZOT_PG_MQSERVER"];
    return true;
}

// Points this process's own libpq and libmqm connections at the server.
void Apply(const EnvMap& env) {
    for (const auto& [k, v] : env) {
        if (k.rfind("PG", 0) == 0 || k == "MQSERVER") SetEnv(k.c_str(), v.c_str());
    }
}

// Checks that the server is what the row says, and makes the bare queue's tables afresh.
bool PrepareServer(const std::string& server, std::string* label, std::string* error) {
    PGconn* pg = PQconnectdb("");
    auto fail = [&](const std::string& what) {
        *error = what + ": " + PQerrorMessage(pg);
        PQfinish(pg);
        return false;
    };
    if (PQstatus(pg) != CONNECTION_OK) return fail("libpq");
    PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(pg,
                         "SELECT current_setting('fsync'), current_setting('full_page_writes'), "
                         "current_setting('synchronous_commit')");
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
        PQclear(r);
        return fail("settings");
    }
    const std::string fsync = PQgetvalue(r, 0, 0), fpw = PQgetvalue(r, 0, 1), sc = PQgetvalue(r, 0, 2);
    PQclear(r);
    *label = "fsync=" + fsync + " full_page_writes=" + fpw + " synchronous_commit=" + sc;
    const bool durable = fsync == "on" && fpw == "on" && sc == "on";
    if (durable != (server == "durable")) {
        *error = "the " + server + " server has " + *label;
        PQfinish(pg);
        return false;
    }
    const std::string sql = std::string("DROP TABLE IF EXISTS ") + kTable + ", " + kSegTable + "; CREATE TABLE " +
                            kTable + " (id bigserial PRIMARY KEY, msg_id bytea NOT NULL, data bytea NOT NULL); " +
                            "CREATE INDEX ON " + kTable + " (msg_id, id); CREATE TABLE " + kSegTable +
                            " (msg_id bytea NOT NULL, seq int NOT NULL, data bytea NOT NULL); CREATE INDEX ON " +
                            kSegTable + " (msg_id, seq)";
    r = PQexec(pg, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return fail("tables");
    PQfinish(pg);
    return true;
}

struct Child {
    pid_t pid = 0;
    FILE* out = nullptr;  // its standard output
    int in = -1;          // its standard input
};

// Reads one line from a host; "" when it ended.
std::string Line(Child& c) {
    char* line = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&line, &cap, c.out);
    std::string s = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
    std::free(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

class Hosts {
public:
    ~Hosts() {
        for (Child& c : children_) {
            if (c.in >= 0) {
                const ssize_t w = write(c.in, "q", 1);
                (void)w;
                close(c.in);
            }
            if (c.out != nullptr) fclose(c.out);
            int status = 0;
            if (c.pid > 0) waitpid(c.pid, &status, 0);
        }
    }

    // Starts `n` hosts and waits until each is set up.
    bool Start(const std::string& mode, int n, double seconds, const std::string& queue, const EnvMap& env,
               std::string* error) {
        const std::string path = ProgramDir() + "/zot_pghost";
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv = *e;
            if (env.count(kv.substr(0, kv.find('='))) == 0) envs.push_back(kv);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        const std::string secs = std::to_string(seconds);
        for (int i = 0; i < n; ++i) {
            int to[2], from[2];
            if (pipe(to) != 0 || pipe(from) != 0) {
                *error = "pipe failed";
                return false;
            }
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, to[0], 0);
            posix_spawn_file_actions_adddup2(&actions, from[1], 1);
            posix_spawn_file_actions_addclose(&actions, to[1]);
            posix_spawn_file_actions_addclose(&actions, from[0]);
            const std::string index = std::to_string(i + 1);
            char* args[] = {const_cast<char*>(path.c_str()), const_cast<char*>(mode.c_str()),
                            const_cast<char*>(index.c_str()), const_cast<char*>(secs.c_str()),
                            const_cast<char*>(queue.c_str()), nullptr};
            Child c;
            const int rc = posix_spawn(&c.pid, path.c_str(), &actions, nullptr, args, envp.data());
            posix_spawn_file_actions_destroy(&actions);
            close(to[0]);
            close(from[1]);
            c.in = to[1];
            c.out = fdopen(from[0], "r");
            children_.push_back(c);
            if (rc != 0) {
                *error = "cannot start " + path;
                return false;
            }
        }
        for (Child& c : children_) {
            const std::string line = Line(c);
            if (line != "ready") {
                *error = "host: " + (line.empty() ? std::string("ended") : line);
                return false;
            }
        }
        return true;
    }

    // One timed run of every host at once: messages done and the longest host's time.
    bool Run(long* count, double* seconds, std::string* error) {
        for (Child& c : children_) {
            if (write(c.in, "g", 1) != 1) {
                *error = "cannot start a host";
                return false;
            }
        }
        *count = 0;
        *seconds = 0;
        for (Child& c : children_) {
            const std::string line = Line(c);
            long n = 0;
            double s = 0;
            if (std::sscanf(line.c_str(), "done %ld %lf", &n, &s) != 2) {
                *error = "host: " + (line.empty() ? std::string("ended") : line);
                return false;
            }
            *count += n;
            *seconds = std::max(*seconds, s);
        }
        return true;
    }

private:
    std::vector<Child> children_;
};

void HostsRow(benchmark::State& state, const std::string& server, const std::string& path, int hosts,
              bool segmented) {
    EnvMap env;
    std::string error, label;
    if (!ServerEnv(server, &env, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Apply(env);
    if (!PrepareServer(server, &label, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const bool bare = path == "bare";
    const std::string queue = bare ? (segmented ? kSegTable : kTable) : (segmented ? kSegQueue : kQueue);
    if (!bare && !PrepareQueue(kQm, queue, &error, 1000000, segmented)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string mode = segmented ? "seg" + path : path;
    const double seconds = Smoke() ? 0.05 : segmented ? 3.0 : 2.0;
    Hosts h;
    if (!h.Start(mode, hosts, seconds, queue, env, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    long total = 0;
    for (auto _ : state) {
        long count = 0;
        double took = 0;
        if (!h.Run(&count, &took, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(took);
        total += count;
    }
    state.SetItemsProcessed(total);
    state.SetBytesProcessed(total * (segmented ? kLarge : 1024));
    state.counters["hosts"] = hosts;
    state.SetLabel(label);
}

}  // namespace

void Register() {
    const int iterations = Smoke() ? 1 : 3;
    for (const char* server : {"durable", "fast"}) {
        for (int hosts : {1, 4, 16, 32}) {
            for (const char* path : {"bare", "mqi", "mqisync", "driver"}) {
                const std::string name =
                    std::string("pghosts/") + server + "/" + path + "/" + std::to_string(hosts);
                benchmark::RegisterBenchmark(name.c_str(), HostsRow, std::string(server), std::string(path),
                                             hosts, false)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(iterations);
            }
        }
        for (const char* path : {"bare", "driver"}) {
            const std::string name = std::string("pgseg/") + server + "/" + path;
            benchmark::RegisterBenchmark(name.c_str(), HostsRow, std::string(server), std::string(path), 1, true)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(iterations);
        }
    }
}

}  // namespace zotbench

ZOTBENCH_MAIN(zotbench::Register)

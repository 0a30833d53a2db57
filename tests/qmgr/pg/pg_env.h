// What the PostgreSQL tests share: finding the test server that scripts/pg-start.sh started
// (skipping cleanly when there is none), names private to one test, an administrator's
// connection, and a server of a test's own for tests that restart it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qmgr/stores/pg_conn.h"

namespace zotmq::pgtest {

struct Server {
    std::string host;
    int port = 0;
    std::string mqserver;  // CHANNEL/TCP/host(port)
    std::string state;     // the folder with env and passfile
};

// Reads "export NAME=VALUE" lines (VALUE optionally in single quotes) into the environment.
inline bool LoadEnvFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("export ", 0) != 0) continue;
        line.erase(0, 7);
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    return true;
}

inline std::optional<Server> ServerFromEnvironment() {
    const char* host = std::getenv("PGHOST");
    const char* port = std::getenv("PGPORT");
    const char* mqserver = std::getenv("ZOT_PG_MQSERVER");
    if (host == nullptr || port == nullptr || mqserver == nullptr) return std::nullopt;
    Server s{host, std::atoi(port), mqserver, ""};
    if (const char* st = std::getenv("ZOT_PG_STATE")) s.state = st;
    return s;
}

// The shared test server: from the environment when .ci/run sourced its env file, else from
// the file itself (ZOT_PG_ENV, or build/pg/env of this source tree). Only a server that
// scripts/pg-start.sh describes is used, never whatever PGHOST a developer happens to have.
inline std::optional<Server> FindServer() {
    static std::optional<Server> found = [] {
        if (std::getenv("ZOT_PG_DATA") != nullptr) return ServerFromEnvironment();
        const char* file = std::getenv("ZOT_PG_ENV");
        std::string path = file != nullptr ? file : ZOT_PG_DEFAULT_ENV;
        if (!LoadEnvFile(path)) return std::optional<Server>();
        return ServerFromEnvironment();
    }();
    return found;
}

#define ZOT_NEED_PG_SERVER(server_var)                                                                \
    auto server_var##_opt = ::zotmq::pgtest::FindServer();                                            \
    if (!server_var##_opt) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first"; \
    const ::zotmq::pgtest::Server& server_var = *server_var##_opt

// A queue-manager name no other test (or run) uses, so tests can run in parallel on one server.
inline std::string UniqueQmgr(const char* prefix) {
    static std::atomic<int> n{0};
    return std::string(prefix) + "." + std::to_string(::getpid()) + "." + std::to_string(++n) + "." +
           std::to_string(std::time(nullptr) % 100000);
}

inline std::unique_ptr<pg::Conn> AdminConn(const Server& s) {
    std::string err;
    bool lost = false;
    auto c = pg::Conn::Open(s.host, s.port, 10, &err, &lost);
    EXPECT_TRUE(c) << err;
    return c;
}

// Ends every backend whose application_name is `app` (as pg_terminate_backend does when an
// operator kills a session). Returns how many were ended.
inline int TerminateBackends(pg::Conn& admin, const std::string& app) {
    pg::Result r;
    EXPECT_EQ(admin.Exec(nullptr,
                         "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                         "application_name = $1::text AND pid <> pg_backend_pid()",
                         pg::Params().Text(app), &r),
              pg::ExecStatus::Ok)
        << admin.error();
    return r.Rows() == 1 ? static_cast<int>(r.Int(0, 0)) : 0;
}

// Waits (bounded) until no backend with application_name `app` is left.
inline void WaitBackendsGone(pg::Conn& admin, const std::string& app) {
    for (int i = 0; i < 500; ++i) {
        pg::Result r;
        if (admin.Exec(nullptr,
                       "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1::text AND pid <> "
                       "pg_backend_pid()",
                       pg::Params().Text(app), &r) != pg::ExecStatus::Ok ||
            r.Int(0, 0) == 0)
            return;
        ::usleep(10000);
    }
}

// Sets environment variables for one scope and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv& Set(const char* name, const std::string& value) {
        Save(name);
        ::setenv(name, value.c_str(), 1);
        return *this;
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    void Save(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A superuser connection to `database` of the test server: its owner, through the socket beside
// its data folder (trust there, in a folder only the server's user can enter). Null, and *why,
// when there is none.
inline std::unique_ptr<pg::Conn> SuperuserConn(const Server& s, const std::string& database, std::string* why) {
    const char* data = std::getenv("ZOT_PG_DATA");
    if (data == nullptr) {
        *why = "the test server's folder is not known";
        return nullptr;
    }
    const std::string sock = std::string(data).substr(0, std::string(data).rfind('/')) + "/sock";
    ScopedEnv env;
    env.Set("PGUSER", "postgres").Set("PGDATABASE", database);
    std::string error;
    bool lost = false;
    auto c = pg::Conn::Open(sock, s.port, 10, &error, &lost);
    if (!c) *why = "no superuser connection to the test server: " + error;
    return c;
}

// Sets the application name that the next connections of this process carry.
inline void SetAppName(const std::string& app) { ::setenv("PGAPPNAME", app.c_str(), 1); }

// A loopback TCP port that nothing listens on now, as the kernel hands one out for port 0: a
// first port for pg-start.sh (which moves on to the next one should another server take it
// first). 0 when no socket can be had.
inline int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline bool HaveServerBinaries() {
    return ::access("/usr/lib/postgresql/15/bin/initdb", X_OK) == 0;
}

inline int RunScript(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A server of the test's own (its own folder, port and passfile), for tests that restart or
// stop it. Sets the PG* variables of this process to it while it lives.
class PrivateServer {
public:
    PrivateServer(const std::string& state_dir, int first_port) : state_(state_dir) {
        std::string err_file = state_ + ".err";
        // Durable whatever the caller's environment asks for: these servers are crashed and
        // restarted, and what was committed must be there afterwards.
        std::string cmd = "ZOT_PG_FAST=0 ZOT_PG_STATE='" + state_ + "' ZOT_PG_PORT=" + std::to_string(first_port) + " " +
                          ZOT_SOURCE_DIR "/scripts/pg-start.sh >/dev/null 2>'" + err_file + "'";
        ok_ = RunScript(cmd) == 0 && LoadEnvFile(state_ + "/env");
        if (ok_) {
            server_ = *ServerFromEnvironment();
        } else {
            std::ifstream in(err_file);
            std::getline(in, error_, '\0');
        }
    }
    ~PrivateServer() { RunScript("ZOT_PG_STATE='" + state_ + "' " ZOT_SOURCE_DIR "/scripts/pg-stop.sh"); }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const Server& server() const { return server_; }
    // Fast shutdown and start again, as an operator's restart does.
    bool Restart() { return Script("--restart"); }
    // Stops it, keeping its data; Start brings the same server back.
    bool Stop() { return Script("--stop"); }
    bool Start() { return Script(""); }
    // Immediate shutdown, as a crash of the server: no checkpoint, and unlogged tables come back
    // empty at the next Start.
    bool Crash() { return Script("--crash"); }

private:
    bool Script(const char* arg) {
        return RunScript("ZOT_PG_STATE='" + state_ + "' " ZOT_SOURCE_DIR "/scripts/pg-start.sh " + arg +
                         " >/dev/null") == 0;
    }
    std::string state_;
    std::string error_;
    bool ok_ = false;
    Server server_;
};

}  // namespace zotmq::pgtest

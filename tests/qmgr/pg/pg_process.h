// Child processes for the multi-process PostgreSQL tests: start one with its standard output in
// a file, wait for it with a bound, read what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs a program as a child process and owns it until it is reaped. The constructor spawns it,
// Running polls without blocking and records the exit code once, and Wait repeats that poll up to
// a limit. Lines reads the output file afresh on each call, so the output is complete only after
// the child has ended.
extern char** environ;

namespace zotmq::pgtest {

class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& out_path) : out_(out_path) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Only descriptor 1 is redirected; the child's standard error stays that of the test.
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn does not search PATH, so argv[0] must be a usable path. With pid_ at -1,
        // Wait returns -1 at once.
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        // Once reaped, the pid may belong to another process, so done_ must prevent a second kill.
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    bool Running() {
        if (done_ || pid_ <= 0) return false;
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            done_ = true;
            // A signal death maps above 128: SIGKILL (9) gives 137.
            code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }
    // The exit code, or -1 if it did not end within `limit` (it is killed then).
    int Wait(std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (Running()) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                int st = 0;
                ::waitpid(pid_, &st, 0);
                // code_ keeps its -1, so a later Wait returns -1 too.
                done_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return code_;
    }
    std::vector<std::string> Lines() const {
        std::ifstream in(out_);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    bool done_ = false;
    int code_ = -1;
};

inline std::string MakeTempDir(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    // mkdtemp overwrites the X's in place and needs a writable, terminated buffer.
    buf.push_back('\0');
    char* d = ::mkdtemp(buf.data());
    return d == nullptr ? std::string() : std::string(d);
}

}  // namespace zotmq::pgtest

// Messages whose content proves itself whole, and child processes that report line by line, for
// the tests in which several processes share a queue manager.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testdata {

// "TAG:N:" followed by a filler whose length and bytes follow from N, so that a message cut
// short or mixed with another is seen.
inline std::string Body(const std::string& tag, int n) {
    std::string s = tag + ":" + std::to_string(n) + ":";
    const size_t len = static_cast<size_t>((n * 7919) % 5000);
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + (i + n) % 26));
    return s;
}

// Splits a body into tag and number; false when it is not exactly what Body(tag, n) makes.
inline bool Parse(const std::string& body, std::string* tag, int* n) {
    const size_t a = body.find(':');
    if (a == std::string::npos) return false;
    const size_t b = body.find(':', a + 1);
    if (b == std::string::npos) return false;
    *tag = body.substr(0, a);
    try {
        *n = std::stoi(body.substr(a + 1, b - a - 1));
    } catch (...) {
        return false;
    }
    return body == Body(*tag, *n);
}


// A child process (posix_spawn: fork and exec, so sanitizers see a fresh program) whose
// standard output the parent reads line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& args,
                   const std::vector<std::string>& env_extra = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_store;
        // env_extra ("NAME=value") replaces what the parent has under the same names.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            bool replaced = false;
            for (const auto& x : env_extra) {
                const size_t eq = x.find('=');
                if (var.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
            }
            if (!replaced) env_store.push_back(var);
        }
        for (const auto& e : env_extra) env_store.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ != nullptr) std::fclose(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0 && out_ != nullptr; }

    // The next line without its newline; false at the end of the output.
    bool ReadLine(std::string* line) {
        char* buf = nullptr;
        size_t cap = 0;
        const ssize_t n = getline(&buf, &cap, out_);
        if (n < 0) {
            std::free(buf);
            return false;
        }
        line->assign(buf, static_cast<size_t>(n));
        std::free(buf);
        if (!line->empty() && line->back() == '\n') line->pop_back();
        return true;
    }

    void Kill() { Signal(SIGKILL); }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    // The exit status, or 128 + signal; -1 when it cannot be had, or when the child has not
    // ended within `limit` (it is killed then, and a line says so, so that a test expecting
    // its status fails instead of hanging).
    int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (pid_ <= 0) return status_;
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) {
                pid_ = -1;
                return status_ = -1;
            }
            if (std::chrono::steady_clock::now() > until) {
                std::fprintf(stderr, "child %d did not end within %lld s: killed\n",
                             static_cast<int>(pid_), static_cast<long long>(limit.count()));
                kill(pid_, SIGKILL);
                while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
                }
                pid_ = -1;
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    FILE* out_ = nullptr;
};

}  // namespace testdata

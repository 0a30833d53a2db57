/*
 * Launches programs as child processes with a merged environment and hands back their output and
 * how they ended. Process redirects the three standard streams to files named after the runner's
 * pid and a shared counter; the files are read back during or after the run, and the destructor
 * unlinks them. Run wraps that in one call, while RunOnTerminal forks by hand because its child
 * needs a session and a controlling pseudo-terminal. reaped_ and status_ carry the end state
 * between AwaitStderr, Wait, Signal and the destructor, so a pid that was already collected is not
 * waited for or signalled again. PgServerEnv supplies the changes that point a child at a
 * PostgreSQL server.
 */
#include "tests/zotcom/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zotcom_test {
namespace {

// Numbers the children of Process and RunOnTerminal alike. The atomic increment keeps file names
// apart when several threads start children in one directory; the pid in the name does the same
// for several runners.
std::atomic<int> g_counter{0};

}  // namespace

// A file that cannot be opened gives an empty string, not an error, so a caller cannot tell it
// from an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open puts the stream in a failed state and makes the write do nothing, so this one
    // check reports both.
    if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// The environment and arguments of a child, as execve takes them.
struct ChildArgs {
    std::vector<std::string> env_strings;
    std::vector<std::string> args;
    // These point into env_strings and args, so they hold only while those vectors stay unchanged;
    // a copy of this object would still point into the original.
    std::vector<char*> envp;
    std::vector<char*> argp;

    ChildArgs(const std::vector<std::string>& argv, const EnvChanges& env) : args(argv) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            // The first '=' splits the entry: A=b=c gives A the value b=c. An entry without one is
            // dropped.
            const char* eq = std::strchr(*e, '=');
            if (eq == nullptr) continue;
            vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
        for (const auto& [name, value] : env) {
            // An empty string is a value and sets the variable to nothing, which a program can
            // tell from an unset one; only nullopt erases.
            if (value) vars[name] = *value;
            else vars.erase(name);
        }
        for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
        // Pointers are taken only after the vector has its final size. Taken while it grows, they
        // would dangle after a reallocation.
        for (std::string& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (std::string& s : args) argp.push_back(s.data());
        argp.push_back(nullptr);
    }
};

}  // namespace

Process::Process(const std::vector<std::string>& argv, const EnvChanges& env,
                 const std::string& work_dir, const std::string& stdin_data) {
    int n = g_counter.fetch_add(1);
    std::string base = work_dir + "/proc-" + std::to_string(getpid()) + "-" + std::to_string(n);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    in_path_ = base + ".in";
    // The file must exist before the spawn opens it. The child meets end of file after the last
    // byte without the parent having to feed a pipe.
    WriteFile(in_path_, stdin_data);

    ChildArgs child(argv, env);
    std::vector<char*>& argp = child.argp;
    std::vector<char*>& envp = child.envp;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts with no signal blocked, whatever the test runner's threads block.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The first argument is used as a path, with no search through PATH. pid_ stays -1 on failure,
    // which Started and Wait test.
    if (posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data()) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    // The blocking waitpid after SIGKILL leaves no zombie, and the child is gone before its files
    // are unlinked.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
    unlink(in_path_.c_str());
}

std::string Process::Stderr() const { return ReadFile(err_path_); }

bool Process::AwaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Stderr().find(text) != std::string::npos) return true;
        // Reaping here keeps status_ for a later Wait. The file is read once more because the
        // child may have written the text between the last look and its end.
        if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            return Stderr().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Process::Signal(int signo) {
    // Once the child is reaped, the system may give its pid to another process, so nothing is sent
    // then.
    if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

// Can be called again: after the first call reaped_ skips the loop, and the stored status and
// timeout flag give the same result.
Outcome Process::Wait(std::chrono::milliseconds timeout) {
    Outcome outcome;
    if (pid_ <= 0) {
        outcome.err = "could not start the process";
        return outcome;
    }
    if (!reaped_) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pid_t r = waitpid(pid_, &status_, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                timed_out_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped_ = true;
    }
    outcome.timed_out = timed_out_;
    // After a timeout exit_code stays -1 and signal 0, so the SIGKILL sent above does not look
    // like the program's own end.
    if (!timed_out_) {
        if (WIFEXITED(status_)) outcome.exit_code = WEXITSTATUS(status_);
        if (WIFSIGNALED(status_)) outcome.signal = WTERMSIG(status_);
    }
    outcome.out = ReadFile(out_path_);
    outcome.err = ReadFile(err_path_);
    return outcome;
}

Outcome Run(const std::vector<std::string>& argv, const EnvChanges& env,
            const std::string& work_dir, const std::string& stdin_data,
            std::chrono::milliseconds timeout) {
    Process p(argv, env, work_dir, stdin_data);
    return p.Wait(timeout);
}

}  // namespace zotcom_test

namespace zotcom_test {

Outcome RunOnTerminal(const std::vector<std::string>& argv, const EnvChanges& env,
                      const std::string& work_dir, const std::string& input,
                      std::chrono::milliseconds timeout) {
    Outcome outcome;
    ChildArgs child(argv, env);
    // Unlike the files of Process, this one stays in work_dir until the caller removes the
    // directory.
    const std::string err_path = work_dir + "/terminal-" + std::to_string(getpid()) + "-" +
                                 std::to_string(g_counter.fetch_add(1)) + ".err";
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return outcome;
    termios tio{};
    tcgetattr(slave, &tio);
    // With echo on, the typed input would come back in Outcome::out. With OPOST on, each newline
    // would arrive as carriage return and newline, and byte comparisons would fail.
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &tio);
    // dup2 clears close-on-exec on the copy, so the program keeps descriptor 2 but not this extra
    // one.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    sigset_t none;
    sigemptyset(&none);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the test runner has threads.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(err, 2);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(child.argp[0], child.argp.data(), child.envp.data());
        _exit(127);
    }
    // While the parent holds the slave side open, reading the master would not report that the
    // child has let go.
    close(slave);
    close(err);
    if (pid < 0) {
        close(master);
        return outcome;
    }
    if (!input.empty()) {
        ssize_t w = write(master, input.data(), input.size());
        (void)w;  // a few bytes: the terminal's input queue holds them
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EIO: every process has let go of the terminal
        outcome.out.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    // Letting go of the terminal is not yet ending: the rest of the time limit for that.
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        // The timed_out test keeps the kill from being sent twice; the loop then goes on until the
        // child is reaped.
        if (std::chrono::steady_clock::now() >= deadline && !outcome.timed_out) {
            outcome.timed_out = true;
            kill(pid, SIGKILL);
        }
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status) && !outcome.timed_out) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.err = ReadFile(err_path);
    return outcome;
}

// The PostgreSQL test server that scripts/pg-start.sh describes (its env file, or the
// environment when that file was sourced), as the environment of a client process; nullopt
// when there is none.
std::optional<EnvChanges> PgServerEnv() {
    static const char* const kNames[] = {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSFILE",
                                         "PGSSLMODE", "ZOT_PG_MQSERVER"};
    std::map<std::string, std::string> vars;
    // ZOT_PG_DATA in the environment is taken as the sign that the env file was sourced; otherwise
    // the file is parsed.
    if (std::getenv("ZOT_PG_DATA") != nullptr) {
        for (const char* name : kNames) {
            if (const char* v = std::getenv(name)) vars[name] = v;
        }
    } else {
        const char* file = std::getenv("ZOT_PG_ENV");
        std::ifstream in(file != nullptr ? file : ZOT_PG_DEFAULT_ENV);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("export ", 0) != 0) continue;
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
                value = value.substr(1, value.size() - 2);
            }
            // "export " is 7 characters, so in export PGPORT='5433' the '=' is at 13, the name is
            // the 6 characters from 7, and the quotes are already off the value.
            vars[line.substr(7, eq - 7)] = value;
        }
    }
    if (vars.count("PGHOST") == 0 || vars.count("PGPORT") == 0 || vars.count("ZOT_PG_MQSERVER") == 0) {
        return std::nullopt;
    }
    EnvChanges env;
    for (const char* name : kNames) {
        if (vars.count(name) != 0 && std::string(name) != "ZOT_PG_MQSERVER") env[name] = vars[name];
    }
    env["MQSERVER"] = vars["ZOT_PG_MQSERVER"];
    // Removes settings the runner may have inherited, so that a client starts without a schema
    // mode or server options unless a test adds them.
    env["ZOTMQ_PG_SCHEMA"] = std::nullopt;
    env["PGOPTIONS"] = std::nullopt;
    return env;
}

}  // namespace zotcom_test

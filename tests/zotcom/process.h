// Runs zotcom (or any program) as a separate process with a chosen environment, standard input
// and time limit, and collects its exit status and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zotcom_test {

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Outcome {
    int exit_code = -1;   // -1 when killed by a signal (see signal) or timed out
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

class Process {
public:
    // Starts `argv` (argv[0] is the program's path). Output goes to files in `work_dir`.
    Process(const std::vector<std::string>& argv, const EnvChanges& env,
            const std::string& work_dir, const std::string& stdin_data = "");
    ~Process();  // kills the process if it still runs

    bool Started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits until standard error contains `text`; false at the timeout or when the process
    // has ended without writing it.
    bool AwaitStderr(const std::string& text, std::chrono::milliseconds timeout);
    void Signal(int signo);
    // Waits for the end (killing it with SIGKILL at the timeout) and collects the outcome.
    Outcome Wait(std::chrono::milliseconds timeout);

    std::string Stderr() const;

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
    std::string in_path_;
    bool reaped_ = false;
    bool timed_out_ = false;
    int status_ = 0;
};

// Starts, waits and collects in one step.
Outcome Run(const std::vector<std::string>& argv, const EnvChanges& env,
            const std::string& work_dir, const std::string& stdin_data = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs `argv` with standard input and output on a terminal of its own (a pseudo-terminal without
// echo or output processing) and standard error to a file; `input` is typed at the terminal.
// Outcome::out is what the program wrote to the terminal.
Outcome RunOnTerminal(const std::vector<std::string>& argv, const EnvChanges& env,
                      const std::string& work_dir, const std::string& input,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The PostgreSQL test server that scripts/pg-start.sh describes (its env file, or the
// environment when that file was sourced), as the environment of a client process; nullopt
// when there is none.
std::optional<EnvChanges> PgServerEnv();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace zotcom_test

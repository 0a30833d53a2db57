// Resident memory, measured in a child process (zot_memprobe) per figure; reported as the
// counter "bytes".
//
// memory/round_trip_10MB        extra peak resident memory while a 10 MB message goes through
//                               the module and comes back (the sender's message already exists)
// memory/round_trip_10MB_floor  the message's own size: at the least the received copy must
//                               be resident beside the sender's
// memory/round_trip_100MiB_file  the same for a 100 MiB message on the file store, its queue
//                               persistent (counter "send": the put's own extra peak)
// memory/round_trip_100MiB_floor  the message's own size
// memory/round_trip_100MiB_pg   the same on the PostgreSQL store (a durable server; skipped
//                               without one), whose gets hold up to 1 MiB of segments ahead
// memory/send_100MiB_file       the put's own extra peak, as a figure of its own
// memory/send_kept_bound        what a send may keep of a segmented message to put it again
//                               (256 pieces of 50000 bytes): the most the put should add
// memory/idle_connexion         per connected, idle connection object of the module
// memory/idle_listener          the same, listening (DeclareWait: a thread and a connection)
// memory/idle_mqconn            per bare MQCONN, the baseline of the two above
#include <cstdio>
#include <map>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/common.h"

extern char** environ;

namespace zotbench {
namespace {

// Runs the probe and parses its "figure <key> <value>" lines; false with `error`.
bool Probe(const std::string& mode, long n, std::map<std::string, double>* out,
           std::string* error) {
    const std::string path = ProgramDir() + "/zot_memprobe";
    const std::string count = std::to_string(n);
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* args[] = {const_cast<char*>(path.c_str()), const_cast<char*>(mode.c_str()),
                    const_cast<char*>(count.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        *error = "cannot start " + path;
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        static const std::string kTag = "figure ";
        if (line.compare(0, kTag.size(), kTag) != 0) continue;
        line.erase(0, kTag.size());
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string key = line.substr(0, space);
        if (key == "error") {
            *error = "probe: " + line.substr(space + 1);
            return false;
        }
        (*out)[key] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out->count("bytes") == 0) {
        *error = "probe " + mode + " failed (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

void Measure(benchmark::State& state, const std::string& mode, long n) {
    std::map<std::string, double> figures;
    std::string error;
    for (auto _ : state) {
        figures.clear();
        if (!Probe(mode, n, &figures, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    for (const auto& [key, value] : figures) state.counters[key] = value;
}

// The put's own figure of a file-store round trip, as the row's "bytes".
void MeasureSend(benchmark::State& state, long size) {
    Measure(state, "filetrip", size);
    const auto send = state.counters.find("send");
    if (send != state.counters.end()) state.counters["bytes"] = send->second;
}

void Floor(benchmark::State& state, long size) {
    for (auto _ : state) benchmark::DoNotOptimize(size);
    state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

void Register() {
    const long size = 10L << 20;
    const long conns = Scaled(100, 2);
    benchmark::RegisterBenchmark("memory/round_trip_10MB", Measure, std::string("roundtrip"), size)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory/round_trip_10MB_floor", Floor, size)->Iterations(1);
    const long large = Scaled(100L << 20, 1L << 20);
    benchmark::RegisterBenchmark("memory/round_trip_100MiB_file", Measure,
                                 std::string("filetrip"), large)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory/round_trip_100MiB_pg", Measure, std::string("pgtrip"), large)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory/round_trip_100MiB_floor", Floor, large)->Iterations(1);
    benchmark::RegisterBenchmark("memory/send_100MiB_file", MeasureSend, large)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory/send_kept_bound", Floor, 256L * 50000)->Iterations(1);
    benchmark::RegisterBenchmark("memory/idle_connexion", Measure, std::string("idle"), conns)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory/idle_listener", Measure, std::string("listener"),
                                 Scaled(50, 2))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory/idle_mqconn", Measure, std::string("mqconn"), conns)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace zotbench

ZOTBENCH_MAIN(zotbench::Register)

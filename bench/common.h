// Shared helpers of the benchmark programs: the smoke switch, latency percentiles, scratch
// directories, and the module loaded the way a host framework loads it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zotbench {

using Clock = std::chrono::steady_clock;

// BENCH_SMOKE=1 (scripts/bench.sh --smoke): every benchmark runs once, with the smallest
// workload that still goes through its whole path. Figures from such a run mean nothing.
bool Smoke();

// `full` normally, `small` in a smoke run.
inline long Scaled(long full, long small) { return Smoke() ? small : full; }

inline double MicrosSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Collects one latency per operation and reports p50/p99/max (microseconds) as counters.
class Latencies {
public:
    void Reserve(size_t n) { _Samples.reserve(n); }
    void Add(double micros) { _Samples.push_back(micros); }
    size_t Size() const { return _Samples.size(); }
    // Nearest-rank percentile, p in [0, 100].
    double Percentile(double p);
    void Report(benchmark::State& state, const std::string& prefix = "");

private:
    std::vector<double> _Samples;
    bool _Sorted = false;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class ScratchDir {
public:
    explicit ScratchDir(const char* tag);
    ~ScratchDir();
    const std::string& Path() const { return _Path; }
    bool Ok() const { return !_Path.empty(); }

    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

private:
    std::string _Path;
};

// Sets (or, with null, removes) an environment variable for the rest of the process.
void SetEnv(const char* name, const char* value);

// The directory holding the running program.
std::string ProgramDir();

// Peak and current resident set size of this process, in bytes (from /proc/self/status).
struct Resident {
    long peak = 0;     // VmHWM
    long current = 0;  // VmRSS
};
Resident ReadResident();

// Reads an environment variable; `fallback` when unset or empty.
std::string EnvOr(const char* name, const std::string& fallback);

// Runs `step` once before the timed loop (the first operation pays for what it sets up), then
// once an iteration, each followed by `after` (what the row records of it). False at the first
// step that fails, which ends the loop; the caller says why and skips the row.
template <typename Step, typename After>
bool RunSteps(benchmark::State& state, Step&& step, After&& after) {
    if (!step()) return false;
    for (auto _ : state) {
        if (!step()) return false;
        after();
    }
    return true;
}

template <typename Step>
bool RunSteps(benchmark::State& state, Step&& step) {
    return RunSteps(state, step, [] {});
}

}  // namespace zotbench

namespace zotbench {

// The host name every benchmark receives for (ZOTCOM_HOSTNAME unless already set).
inline constexpr const char kBenchHost[] = "ZOTBENCH";

// Sets the environment the rows assume (unless the caller set it already: this host's name,
// the in-process store, quiet trace channels, no batch mode), registers the program's
// benchmarks with `registerAll`, then runs them.
int RunBenchmarks(int argc, char** argv, void (*registerAll)());

}  // namespace zotbench

#define ZOTBENCH_MAIN(registerAll) \
    int main(int argc, char** argv) { return zotbench::RunBenchmarks(argc, argv, registerAll); }

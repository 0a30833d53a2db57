/*
 * Supports the benchmark programs with process setup, latency statistics and readings from the
 * environment and /proc. RunBenchmarks fixes the environment first, then lets the caller register
 * its rows, and only then parses flags and runs them. Rows gather samples in a Latencies object,
 * whose first percentile request sorts them in place for the later ones.
 */
#include "bench/common.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace zotbench {

bool Smoke() {
    // Evaluated on the first call and kept, so later changes to the variable have no effect.
    // Unset, empty and "0" all mean off.
    static const bool smoke = [] {
        const char* v = std::getenv("BENCH_SMOKE");
        return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
    }();
    return smoke;
}

double Latencies::Percentile(double p) {
    if (_Samples.empty()) return 0.0;
    if (!_Sorted) {
        std::sort(_Samples.begin(), _Samples.end());
        _Sorted = true;
    }
    double rank = p / 100.0 * static_cast<double>(_Samples.size());
    // Rounds the rank up, then makes it zero-based: with 5 samples, p50 gives rank 2.5, which
    // becomes 3 and picks index 2.
    size_t index = rank <= 1.0 ? 0 : static_cast<size_t>(rank + 0.999999) - 1;
    return _Samples[std::min(index, _Samples.size() - 1)];
}

void Latencies::Report(benchmark::State& state, const std::string& prefix) {
    state.counters[prefix + "p50_us"] = Percentile(50);
    state.counters[prefix + "p99_us"] = Percentile(99);
    state.counters[prefix + "max_us"] = Percentile(100);
    state.counters[prefix + "samples"] = static_cast<double>(_Samples.size());
}

ScratchDir::ScratchDir(const char* tag) {
    std::string base = EnvOr("TMPDIR", "/tmp");
    std::string pattern = base + "/zotbench-" + tag + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. On
    // failure _Path stays empty, and the destructor then removes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) _Path = buffer.data();
}

ScratchDir::~ScratchDir() {
    if (_Path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(_Path, ignored);
}

void SetEnv(const char* name, const char* value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

std::string ProgramDir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return ".";
    return exe.parent_path().string();
}

Resident ReadResident() {
    Resident r;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        long kb = 0;
        // Matches only the line with this label; 2048 kB becomes 2097152 bytes. A value not found
        // stays 0.
        if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kb) == 1) r.peak = kb * 1024;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) r.current = kb * 1024;
    }
    return r;
}

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

}  // namespace zotbench

namespace zotbench {

int RunBenchmarks(int argc, char** argv, void (*registerAll)()) {
    // The final 0 keeps a value the caller already exported.
    setenv("ZOTCOM_HOSTNAME", kBenchHost, 0);
    setenv("ZOTMQ_DATA", ":memory:", 0);
    setenv("ZOTCOM_TRACE", "off", 0);
    setenv("ZOTCOM_DEBUG", "off", 0);
    unsetenv("ZOTCOM_BATCH");
    // Rows reach a remote queue manager only when they ask for one (StoreChoice).
    if (const char* server = std::getenv("MQSERVER")) {
        // Copied before removal, so the address remains available under the other name.
        setenv("ZOTBENCH_MQSERVER", server, 0);
        unsetenv("MQSERVER");
    }
    registerAll();
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so whatever remains is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace zotbench

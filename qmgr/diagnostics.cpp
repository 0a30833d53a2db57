// The one sink of libmqm's own diagnostics (diagnostics.h).
#include "qmgr/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace zotmq {

namespace {

struct Diagnostics {
    std::mutex mu;
    DiagnosticSink sink;         // guarded by mu; null: standard error
    std::set<std::string> said;  // guarded by mu
};

Diagnostics& State() {
    // Never destroyed: a connect may still report while the process exits.
    static Diagnostics* state = new Diagnostics;
    return *state;
}

// With the lock held, so that lines never interleave and a sink is never called after it was
// replaced.
void Say(Diagnostics& d, const std::string& text) {
    const std::string line = "libmqm: " + text;
    if (d.sink) {
        d.sink(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

}  // namespace

void Diagnose(const std::string& text) {
    Diagnostics& d = State();
    std::lock_guard<std::mutex> lock(d.mu);
    Say(d, text);
}

void DiagnoseOnce(const std::string& text) {
    Diagnostics& d = State();
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.said.insert(text).second) return;
    Say(d, text);
}

DiagnosticSink ReplaceDiagnosticSink(DiagnosticSink sink) {
    Diagnostics& d = State();
    std::lock_guard<std::mutex> lock(d.mu);
    return std::exchange(d.sink, std::move(sink));
}

void ForgetDiagnosed() {
    Diagnostics& d = State();
    std::lock_guard<std::mutex> lock(d.mu);
    d.said.clear();
}

}  // namespace zotmq

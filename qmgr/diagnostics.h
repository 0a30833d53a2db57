// The library's own diagnostics: the few lines libmqm says by itself, about faults only a person
// can mend (a queue manager that was never created, a store that cannot be used, a setting that
// cannot be read, a full file system). They all go to one sink, standard error unless a host
// replaced it (admin::SetDiagnosticSink). A line speaks of the library's own things (queue
// managers, stores, settings) and never of a host's commands: a host adds its own advice.
// Internal to libmqm.
#pragma once

#include <functional>
#include <string>

namespace zotmq {

// Where a line goes: the whole line, "libmqm: " first, without the line end.
using DiagnosticSink = std::function<void(const std::string& line)>;

// Says `text` ("libmqm: " is put before it) to the sink.
void Diagnose(const std::string& text);
// The same, but only the first time this process says that text: a host that reconnects in a
// loop does not repeat it.
void DiagnoseOnce(const std::string& text);

// A null sink puts standard error back. Returns the sink it replaces (null: standard error).
DiagnosticSink ReplaceDiagnosticSink(DiagnosticSink sink);
// Forgets which texts were said (testing::Reset), so that a test sees its own once more.
void ForgetDiagnosed();

}  // namespace zotmq

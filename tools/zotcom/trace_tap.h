// The framework's trace channel, seen from the host.
//
// The driver tells its host of a failed MQ call only on the trace channel ("MQPUT ended with
// reason code 2053"). zotcom points that channel at a pipe of its own before anything writes
// to it, reads the lines back, keeps the reason codes for its error messages, and passes the
// lines on to where the user wanted them (ZOTCOM_TRACE, or standard error with --verbose), or
// nowhere, so that a failure ends in one clear line instead of the driver's running account.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zotcom {

struct ReasonEvent {
    uint64_t seq = 0;
    std::string call;  // "MQCONN", "MQOPEN", "MQPUT", "MQGET", ...
    long reason = 0;
    bool given_up = false;  // the driver gave the call up after it (it did not recover)
};

class TraceTap {
public:
    // Takes over the trace channel. Must run before any thread starts and before the
    // framework's first trace (it reads ZOTCOM_TRACE once). `verbose` passes every line to
    // standard error when the user did not name a destination. False (with *error) when the
    // pipe cannot be made; the channel is then left as it was.
    bool Install(bool verbose, std::string* error);
    // Ends the reader thread (after reading what is in the pipe). Idempotent.
    void Stop();
    ~TraceTap();

    // A position in the stream of reason events: everything written to the channel before the
    // call has been read.
    uint64_t Mark();
    // Reason events after `mark`, in order (the channel read up to now).
    std::vector<ReasonEvent> Since(uint64_t mark);
    // The first event after `mark` whose reason is neither 0 nor `ignore` (the cause; what
    // follows it is mostly its consequences); false when there is none.
    bool FirstFailure(uint64_t mark, ReasonEvent* out, long ignore = -1);
    // The first failure after `mark` that the driver gave up on (its reason neither 0 nor
    // `ignore`), not one it recovered from; false when there is none.
    bool FirstGivenUp(uint64_t mark, ReasonEvent* out, long ignore = -1);

private:
    void Run();
    void DrainLocked();  // reads what the pipe holds now; mutex_ held
    void LineLocked(const std::string& line);

    int read_fd_ = -1;
    int write_fd_ = -1;
    int wake_fd_ = -1;
    std::FILE* forward_ = nullptr;   // where lines go on; null: nowhere
    bool forward_owned_ = false;
    std::thread reader_;

    std::mutex mutex_;               // guards everything below
    std::string partial_;
    std::vector<ReasonEvent> events_;
    uint64_t next_seq_ = 1;
};

// The process's tap (the trace channel is process-wide).
TraceTap& Tap();

}  // namespace zotcom

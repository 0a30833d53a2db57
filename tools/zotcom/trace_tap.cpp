/*
 * Turns the trace lines of the MQ framework into numbered reason events that the host can query.
 * Install makes a pipe, names its write end in ZOTCOM_TRACE and starts a reader thread. Bytes pass
 * from the pipe through DrainLocked, which forwards them and cuts them into lines, to LineLocked,
 * which records the events. A caller takes a Mark before an MQ call and passes it to Since,
 * FirstFailure or FirstGivenUp afterwards. These queries drain the pipe themselves, under the
 * mutex the thread also takes, so they need not wait for it.
 */
#include "tools/zotcom/trace_tap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/ZOTComServices/ZOTComCapture.h"

namespace zotcom {
namespace {

// Keep only the recent past: the host asks about the call it just made.
constexpr size_t kMaxEvents = 4096;

}  // namespace

TraceTap& Tap() {
    static TraceTap tap;
    return tap;
}

bool TraceTap::Install(bool verbose, std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot make the trace pipe: ") + std::strerror(errno);
        return false;
    }
    // The write end of the pipe stays open, so the reader never sees end of file; this eventfd is
    // what ends its poll when Stop is called.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // Stored only once both the pipe and the eventfd exist. After a failure read_fd_ is still -1,
    // which Mark, Since and Stop take as nothing to drain.
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Never let the driver block on a full pipe while the reader is busy.
    (void)fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
    (void)fcntl(read_fd_, F_SETFL, fcntl(read_fd_, F_GETFL) | O_NONBLOCK);

    // Read before the setenv below replaces the variable. A value that is not empty outranks
    // `verbose`: "off" leaves forward_ null even when `verbose` is set.
    const char* wanted = std::getenv("ZOTCOM_TRACE");
    if (wanted != nullptr && *wanted != '\0') {
        if (std::strcmp(wanted, "stderr") == 0) {
            forward_ = stderr;
        } else if (std::strcmp(wanted, "off") != 0) {
            // Opened as the framework opens its channels: 0600, never through a link.
            std::string why;
            const int fd = ZOTComOpenTraceFile(wanted, &why);
            forward_ = fd >= 0 ? fdopen(fd, "a") : nullptr;
            if (fd >= 0 && forward_ == nullptr) {
                why = std::strerror(errno);
                close(fd);
            }
            forward_owned_ = forward_ != nullptr;
            if (forward_ == nullptr) {
                // As the framework does with a channel it cannot open: on, and said so, once.
                std::fprintf(stderr, "zotcom: cannot open ZOTCOM_TRACE=%s (%s); writing the trace "
                             "to standard error\n", wanted, why.c_str());
                forward_ = stderr;
            }
        }
    } else if (verbose) {
        forward_ = stderr;
    }

    // With write_fd_ 4 the path is /proc/self/fd/4, which Linux opens as the same pipe. The
    // environment is changed before the reader thread starts, since setenv must not race with
    // getenv elsewhere.
    std::string path = "/proc/self/fd/" + std::to_string(write_fd_);
    setenv("ZOTCOM_TRACE", path.c_str(), 1);
    reader_ = std::thread([this] { Run(); });
    return true;
}

void TraceTap::Run() {
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Drained before the wake-up is looked at, so what was written ahead of Stop is still
        // collected.
        DrainLocked();
        if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    }
}

void TraceTap::Stop() {
    if (reader_.joinable()) {
        uint64_t one = 1;
        ssize_t w = write(wake_fd_, &one, sizeof one);
        (void)w;  // the eventfd cannot be full: it is written once
        reader_.join();
    }
    // Locked only after the join: Run needs this mutex for its last drain, and holding it while
    // joining would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_fd_ >= 0) DrainLocked();
    if (!partial_.empty()) LineLocked(partial_);
    partial_.clear();
    if (forward_ != nullptr) std::fflush(forward_);
}

TraceTap::~TraceTap() {
    Stop();
    if (forward_owned_) std::fclose(forward_);
    // The pipe's write end stays open: the framework may still hold its own copy of the channel.
}

void TraceTap::DrainLocked() {
    char buffer[8192];
    for (;;) {
        ssize_t n = read(read_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An empty pipe ends the loop here with EAGAIN. Were read_fd_ blocking, read would hang
        // with mutex_ held.
        if (n <= 0) return;
        if (forward_ != nullptr) {
            std::fwrite(buffer, 1, static_cast<size_t>(n), forward_);
            std::fflush(forward_);
        }
        partial_.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
            LineLocked(partial_.substr(start, nl - start));
        }
        // The unfinished tail waits for the next read: "a\nbc" hands on "a" and keeps "bc".
        partial_.erase(0, start);
    }
}

void TraceTap::LineLocked(const std::string& line) {
    // The driver's line when a get is given up, right after the reason it gave up with.
    if (line.rfind("giving up MQGET", 0) == 0) {
        if (!events_.empty()) events_.back().given_up = true;
        return;
    }
    static constexpr char kMarker[] = " ended with reason code ";
    size_t at = line.find(kMarker);
    if (at == std::string::npos) return;
    // The call is the word before the marker. In "MQPUT ended with reason code 2053" the marker is
    // at 5 and no space precedes it, so begin is 0 and the call "MQPUT".
    size_t begin = line.rfind(' ', at == 0 ? 0 : at - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    ReasonEvent event;
    event.call = line.substr(begin, at - begin);
    event.reason = std::strtol(line.c_str() + at + sizeof kMarker - 1, nullptr, 10);
    event.seq = next_seq_++;
    // At 4096 events the oldest 2048 go. Sequence numbers run on, so earlier marks stay valid.
    if (events_.size() >= kMaxEvents) events_.erase(events_.begin(), events_.begin() + kMaxEvents / 2);
    events_.push_back(std::move(event));
}

uint64_t TraceTap::Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_fd_ >= 0) DrainLocked();
    // The number of the newest event, or 0 before the first, so that Since(0) returns everything
    // kept.
    return next_seq_ - 1;
}

std::vector<ReasonEvent> TraceTap::Since(uint64_t mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_fd_ >= 0) DrainLocked();
    std::vector<ReasonEvent> out;
    for (const ReasonEvent& e : events_) {
        if (e.seq > mark) out.push_back(e);
    }
    return out;
}

bool TraceTap::FirstFailure(uint64_t mark, ReasonEvent* out, long ignore) {
    for (const ReasonEvent& e : Since(mark)) {
        if (e.reason != 0 && e.reason != ignore) {
            *out = e;
            return true;
        }
    }
    return false;
}

bool TraceTap::FirstGivenUp(uint64_t mark, ReasonEvent* out, long ignore) {
    for (const ReasonEvent& e : Since(mark)) {
        if (e.given_up && e.reason != 0 && e.reason != ignore) {
            *out = e;
            return true;
        }
    }
    return false;
}

}  // namespace zotcom

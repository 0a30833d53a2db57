// send and receive: one message per file out, one message per receive in.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ZOTComServices.h"
#include "tools/zotcom/commands.h"
#include "tools/zotcom/output.h"
#include "tools/zotcom/qm.h"
#include "tools/zotcom/reasons.h"
#include "tools/zotcom/trace_tap.h"

namespace zotcom {
namespace {

// Messages at least this long show a progress line while they are handed over (on a terminal).
constexpr long kProgressThreshold = 1L << 20;

// A byte message that reports, after each piece it hands the driver, how far it has got. The
// report runs inside NextChunk, on the sending thread, so it reads the message's own count
// without sharing it with another thread.
class ProgressMessage : public ZOTComByteMessage {
public:
    ProgressMessage(const char* data, long length, std::string label, bool show)
        : ZOTComByteMessage(data, length), label_(std::move(label)), show_(show) {}

    // Passes the base's piece and result through unchanged and only adds the report. A negative
    // result counts as the last piece, so that report skips the throttle and the line ends on the
    // final figures.
    int NextChunk(char* buffer, long* length) override {
        int result = ZOTComByteMessage::NextChunk(buffer, length);
        if (show_) Report(result < 0);
        return result;
    }

    // Ends the progress line (after the send, whatever became of it).
    void Finish() {
        // The newline is written only if a progress line was drawn. Clearing shown_ makes a second
        // call do nothing.
        if (shown_) std::fputc('\n', stderr);
        shown_ = false;
    }

private:
    void Report(bool last) {
        auto now = std::chrono::steady_clock::now();
        // At most one redraw per 100 ms, except for the first report and the last. Pieces at 0, 40
        // and 120 ms redraw at 0 and 120.
        if (!last && shown_ && now - last_report_ < std::chrono::milliseconds(100)) return;
        last_report_ = now;
        long total = TotalLength();
        long done = HandedOver();
        // Multiplied before dividing, because done / total in integers would stay 0 until the end:
        // 3145728 * 100 / 4194304 gives 75. An empty message counts as 100 and avoids dividing by
        // zero.
        int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        // The clock starts at the first report, not at construction. That report therefore sees
        // zero seconds, a rate of 0 and no estimate.
        if (started_ == std::chrono::steady_clock::time_point{}) started_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        const double rate = seconds > 0 ? done / seconds : 0;  // bytes per second
        char left[32] = "";
        // An estimate needs a rate above zero and something left to send. With 2 of 8 MiB done
        // after one second, the remaining 6 MiB at 2 MiB/s print as ", 3 s left".
        if (rate > 0 && done < total) {
            std::snprintf(left, sizeof left, ", %.0f s left", (total - done) / rate);
        }
        // The carriage return redraws the same terminal line, and the trailing blanks cover the
        // end of a slightly longer earlier text. No newline is written here; Finish adds it.
        std::fprintf(stderr, "\r%s: %ld of %ld bytes (%d%%), %.1f MiB/s%s   ", label_.c_str(), done,
                     total, percent, rate / 1048576.0, left);
        std::fflush(stderr);
        shown_ = true;
    }

    std::string label_;
    bool show_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_report_{};
    std::chrono::steady_clock::time_point started_{};
};

// Appends to out until end of file. On false, errno is still the one read set, and out keeps
// whatever arrived before the error.
bool ReadAll(int fd, std::string* out) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

// send --lines: one message per line of standard input, with a count on a terminal.
int SendLines(const Module& module, const Common& common, const SendOptions& options) {
    int exit_code = kExitOk;
    ConnexionPtr connexion = OpenConnexion(module, common, nullptr, &exit_code);
    if (!connexion) return exit_code;
    const bool terminal = isatty(STDERR_FILENO) != 0;
    // Local copies, because data() on the const options would give only a const pointer.
    std::string queue = options.queue;
    std::string host = options.to;
    long sent = 0;
    auto last_report = std::chrono::steady_clock::now();
    // getline allocates this buffer and enlarges it as needed. It is reused for each line and
    // freed once, after the loop, whichever way the loop ends.
    char* line = nullptr;
    size_t capacity = 0;
    for (ssize_t n; (n = getline(&line, &capacity, stdin)) >= 0;) {
        // Drops the line end from the message: "abc\n" arrives as 4 bytes and goes out as 3. A
        // last line without a newline is sent whole, and an empty line becomes a message of length
        // 0.
        if (n > 0 && line[n - 1] == '\n') --n;
        ZOTComByteMessage message(line, static_cast<long>(n));
        // Taken before the put, so that ReasonSuffix can tie its reason to this attempt and not to
        // an earlier one.
        uint64_t mark = Tap().Mark();
        // An invalid message stops the test before the put is tried. Any result but 1 from the put
        // counts as a failure.
        if (!message.Valid() || connexion->PutComMessage(message, queue.data(), host.data(), nullptr) != 1) {
            std::string why = ReasonSuffix(mark);
            Fail("send of line " + std::to_string(sent + 1) + " of standard input to " + Shown(host) +
                 " on queue " + Shown(queue) + " (queue manager " + QmLabel(common.qm) + ") failed" +
                 (why.empty() ? ": the driver refused it" : why) + "; " + std::to_string(sent) +
                 " line(s) before it were sent");
            exit_code = kExitQueue;
            break;
        }
        ++sent;
        const auto now = std::chrono::steady_clock::now();
        if (terminal && now - last_report >= std::chrono::milliseconds(200)) {
            std::fprintf(stderr, "\rzotcom: sent %ld message(s)", sent);
            last_report = now;
        }
    }
    std::free(line);
    // getline returns a negative value both at end of file and on a read error, and ferror tells
    // them apart. After a failed send this is skipped, so the send's exit code stands.
    if (exit_code == kExitOk && std::ferror(stdin)) {
        Fail(std::string("cannot read standard input: ") + std::strerror(errno));
        exit_code = kExitIo;
    }
    // The total is printed after a failure too. On a terminal the carriage return writes it over
    // the running count.
    if (terminal || common.verbose) {
        std::fprintf(stderr, "%szotcom: sent %ld message(s) to %s on queue %s\n", terminal ? "\r" : "",
                     sent, Shown(host).c_str(), Shown(queue).c_str());
    }
    return exit_code;
}

int RunSend(const Module& module, const Common& common, const SendOptions& options) {
    // The stop signals were blocked at startup. Without this, Ctrl-C would not end a long read or
    // send.
    UnblockStopSignals();
    if (options.lines) return SendLines(module, common, options);
    std::vector<std::string> names = options.files;
    if (names.empty()) names.push_back("-");

    // Open every input first, so that a mistyped name sends nothing at all.
    std::vector<int> fds;
    for (const std::string& name : names) {
        int fd = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Fail("cannot open " + Shown(name) + ": " + std::strerror(errno));
            // Gives back the inputs opened so far, leaving standard input alone because this
            // function did not open it.
            for (int f : fds) {
                if (f != STDIN_FILENO) close(f);
            }
            return kExitIo;
        }
        fds.push_back(fd);
    }
    // A person at a terminal would otherwise see nothing happen at all.
    if (std::count(names.begin(), names.end(), "-") > 0 && isatty(STDIN_FILENO) != 0) {
        std::fputs("zotcom: reading the message from standard input until end of file (Ctrl-D)\n",
                   stderr);
    }

    int exit_code = kExitOk;
    // A failed connexion does not return here. The loop condition skips all sending, and the code
    // after the loop still closes the inputs and returns the exit code set by this call.
    ConnexionPtr connexion = OpenConnexion(module, common, nullptr, &exit_code);
    bool terminal = isatty(STDERR_FILENO) != 0;
    std::string queue = options.queue;
    std::string host = options.to;
    for (size_t i = 0; i < names.size() && connexion; ++i) {
        const std::string label = names[i] == "-" ? std::string("standard input") : Shown(names[i]);
        // The whole input is held in memory, as the message is built from a pointer and a full
        // length. Declared before the message, it also outlives it.
        std::string data;
        bool read_ok = ReadAll(fds[i], &data);
        // Saved at once, because close may overwrite errno before the failure text is built.
        int saved_errno = errno;
        if (fds[i] != STDIN_FILENO) close(fds[i]);
        // Marks the entry as closed. Otherwise the final loop would close the number again, by
        // when it might belong to another open file.
        fds[i] = -1;
        if (!read_ok) {
            Fail("cannot read " + label + ": " + std::strerror(saved_errno));
            exit_code = kExitIo;
            break;
        }
        auto message = std::make_unique<ProgressMessage>(
            data.data(), static_cast<long>(data.size()), label,
            terminal && static_cast<long>(data.size()) >= kProgressThreshold);
        if (!message->Valid()) {
            Fail("no memory for a message of " + std::to_string(data.size()) + " bytes from " +
                 label);
            exit_code = kExitIo;
            break;
        }
        uint64_t mark = Tap().Mark();
        int result = connexion->PutComMessage(*message, queue.data(), host.data(), nullptr);
        // Called before the result is examined, so that a failure text starts on a line of its
        // own.
        message->Finish();
        if (result != 1) {
            // A split message that failed part way was backed out by the driver: nothing of it
            // is left on the queue.
            std::string why = ReasonSuffix(mark);
            Fail("send of " + label + " to " + Shown(host) + " on queue " + Shown(queue) +
                 " (queue manager " + QmLabel(common.qm) + ") failed" +
                 (why.empty() ? ": the driver refused it" : why));
            exit_code = kExitQueue;
            // Stops at the first failure: files already sent stay sent, and later ones are not
            // tried.
            break;
        }
        if (common.verbose) {
            std::fprintf(stderr, "zotcom: sent %s (%zu bytes) to %s on queue %s\n",
                         label.c_str(), data.size(), Shown(host).c_str(), Shown(queue).c_str());
        }
    }
    // Closes the inputs the loop did not reach, after a break or without a connexion. Entries
    // already closed hold -1.
    for (int f : fds) {
        if (f >= 0 && f != STDIN_FILENO) close(f);
    }
    return exit_code;
}

// The last argument replaces a value already in the environment. RunReceive calls this before it
// opens the connexion.
void UseAtLeastOnce() { ::setenv("ZOTCOM_DELIVERY", "at-least-once", 1); }

// Stands between the driver and WriteHandler. The context must be the sink's WriteContext, since
// its failed flag decides whether control goes back to the driver.
void KeepOrEndHandler(ZOTComByteMessage& message, void* context) {
    WriteHandler(message, context);
    const auto* ctx = static_cast<const WriteContext*>(context);
    if (!ctx->failed) return;
    // Returning would let the driver commit a message that is nowhere.
    Fail(ctx->error + "; the message stays on its queue");
    // _Exit does not flush stdio buffers or run destructors, so output from earlier messages must
    // be flushed by hand or it would be lost.
    std::fflush(Out());
    std::_Exit(kExitIo);
}

int RunReceive(const Module& module, const Common& common, const ReceiveOptions& options) {
    UseAtLeastOnce();
    UnblockStopSignals();
    // Declared before the factory and the connexion, so it is destroyed after them; the factory
    // holds a pointer to its ctx.
    MessageSink sink;
    // Opened before connecting, so that an unusable output ends the command before any message is
    // taken.
    if (!sink.Open(options.out, options.style)) return kExitIo;
    const WriteContext& ctx = sink.ctx;
    ZOTComByteMessageFactory factory{&KeepOrEndHandler, &sink.ctx};

    int exit_code = kExitOk;
    ConnexionPtr connexion = OpenConnexion(module, common, &factory, &exit_code);
    if (!connexion) return exit_code;

    std::string queue = options.queue;
    int received = 0;
    // Many messages into a directory or a pipe: a count on a terminal's standard error.
    const bool counting = options.count != 1 && isatty(STDERR_FILENO) != 0 &&
                          (!options.out.empty() || isatty(OutFd()) == 0);
    auto last_count = std::chrono::steady_clock::now();
    // The destructor ends the count line on every return from the loop. Failure paths call Done
    // themselves first, so that their text starts on a new line; clearing shown prevents a second
    // newline.
    struct EndCount {
        bool shown = false;
        void Done() {
            if (shown) std::fputc('\n', stderr);
            shown = false;
        }
        ~EndCount() { Done(); }
    } end_count;
    // A count of 0 means to go on until no more messages come.
    while (options.count == 0 || received < options.count) {
        if (counting && std::chrono::steady_clock::now() - last_count >= std::chrono::milliseconds(200)) {
            std::fprintf(stderr, "\rzotcom: received %d message(s)", received);
            last_count = std::chrono::steady_clock::now();
            end_count.shown = true;
        }
        uint64_t mark = Tap().Mark();
        ZOTComMessage* message = connexion->GetComMessage(queue.data(), options.wait_ms, nullptr);
        if (message == nullptr) {
            // A null message can mean an empty queue or a failed get. An empty reason text is
            // taken as the former, anything else as a failure.
            std::string why = ReasonSuffix(mark, kReasonNoMessage);
            if (!why.empty()) {
                end_count.Done();
                Fail("receive from queue " + Shown(queue) + " (queue manager " + QmLabel(common.qm) +
                     ") failed" + why);
                return kExitQueue;
            }
            // With no fixed count, running dry after at least one message is the normal end and
            // returns kExitOk. Receiving nothing at all still ends in kExitNoMessage.
            if (options.count == 0 && received > 0) break;
            // A negative wait adds no time limit to the text; a wait of 500 adds " within 500 ms".
            std::string waited = options.wait_ms < 0 ? std::string("")
                                                      : " within " +
                                                            std::to_string(options.wait_ms) +
                                                            " ms";
            if (received == 0) {
                end_count.Done();
                Fail("no message for " + Shown(ZOTComDriver::GetComHostname()) + " on queue " +
                     Shown(queue) + waited);
            } else {
                end_count.Done();
                Fail("received " + std::to_string(received) + " of " +
                     std::to_string(options.count) + " messages on queue " + Shown(queue) +
                     "; no more came" + waited);
            }
            return kExitNoMessage;
        }
        // The message is processed before it is deleted and counted. This function owns what
        // GetComMessage returns.
        message->Process();
        delete message;
        ++received;
        if (ctx.failed) {
            end_count.Done();
            Fail(ctx.error);
            return kExitIo;
        }
    }
    return kExitOk;
}

}  // namespace zotcom

// Trace channels: trace and debug, each to stderr, a file, or nowhere, plus the test capture.
//
// Every call formats its whole text first and then writes it with one write under the
// library's lock, so lines from several threads never interleave.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <unistd.h>

#include "framework/ZOTComServices/ZOTComCapture.h"
#include "platform/ZOTComServices.h"

namespace {

// No open descriptor is ever negative, so -1 can stand for "nowhere" beside real descriptors, 0
// included.
constexpr int kOff = -1;

struct Destination {
    int Fd = kOff;      // where the channel writes; kOff when it writes nowhere
    bool Owned = false; // a file this library opened (closed on reload)
};

struct UtilState {
    std::mutex Lock;  // guards everything below and serialises every write
    bool Loaded = false;
    Destination Trace;
    Destination Debug;
    bool Capturing = false;
    bool AlsoWrite = false;
    std::vector<ZOTComRecord> Records;
};

// Never destroyed: threads may still trace while the process exits.
UtilState& State() {
    static UtilState* state = new UtilState;
    return *state;
}

// Lets debug() skip formatting when nobody would see the text. Written under the lock.
std::atomic<bool> g_debugWanted{false};
// Set once the destinations have been read, and never cleared. It lets debug() tell "nobody wants
// the text" from "not looked yet", as g_debugWanted is false in both cases.
std::atomic<bool> g_loaded{false};

// A write may take only part of the text, so the loop goes on from where it stopped. The callers
// that share a destination hold the lock throughout, which keeps the parts of one text together.
void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere else to report a failing trace destination
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// The descriptor a name of this process's own descriptors stands for, or -1.
int OwnDescriptor(const char* path) {
    if (std::strcmp(path, "/dev/stdout") == 0) return STDOUT_FILENO;
    if (std::strcmp(path, "/dev/stderr") == 0) return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (std::strncmp(path, prefix, n) != 0) continue;
        const char* digits = path + n;
        // At most nine digits keeps the value at or below 999999999, so the sum below cannot
        // overflow an int. "/dev/fd/12" goes 0, 1, 12; an empty or longer number gives -1, and the
        // path is then opened like any other.
        if (*digits == '\0' || std::strlen(digits) > 9) return -1;
        int fd = 0;
        for (const char* p = digits; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return -1;
            fd = fd * 10 + (*p - '0');
        }
        return fd;
    }
    return -1;
}

// Runs with the library's lock held. An unset and an empty variable count the same: the channel
// takes its default, which is stderr for trace and nowhere for debug.
Destination Open(const char* variable, bool defaultOn) {
    Destination d;
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        d.Fd = defaultOn ? STDERR_FILENO : kOff;
        return d;
    }
    if (std::strcmp(value, "off") == 0) return d;
    if (std::strcmp(value, "stderr") == 0) {
        // Owned stays false here, so a reload never closes the process's own stderr.
        d.Fd = STDERR_FILENO;
        return d;
    }
    std::string why;
    int fd = ZOTComOpenTraceFile(value, &why);
    if (fd < 0) {
        // A trace that cannot reach its file still reaches a person.
        char note[512];
        int n = std::snprintf(note, sizeof note, "ZOTComUtil: cannot open %s=%s (%s); writing to stderr\n",
                              variable, value, why.c_str());
        // Written directly, because going through trace() would take the lock this thread already
        // holds. The length is measured from the buffer, since snprintf returns the length it
        // wanted, which can exceed the 512 bytes there are.
        if (n > 0) WriteAll(STDERR_FILENO, note, std::strlen(note));
        d.Fd = STDERR_FILENO;
        return d;
    }
    d.Fd = fd;
    d.Owned = true;
    return d;
}

void CloseDestination(Destination& d) {
    if (d.Owned && d.Fd >= 0) ::close(d.Fd);
    // Forgetting the descriptor matters as much as closing it: the number may soon belong to
    // another file, which a second close or a late write would hit.
    d = Destination{};
}

// Has to follow every change to Capturing or to the debug destination. A capture alone makes the
// text wanted, even when the debug channel is off.
void UpdateDebugWantedLocked(UtilState& s) {
    g_debugWanted.store(s.Capturing || s.Debug.Fd != kOff, std::memory_order_release);
}

// Caller holds the lock.
void LoadLocked(UtilState& s) {
    CloseDestination(s.Trace);
    CloseDestination(s.Debug);
    s.Trace = Open("ZOTCOM_TRACE", true);
    s.Debug = Open("ZOTCOM_DEBUG", false);
    s.Loaded = true;
    UpdateDebugWantedLocked(s);
    // Stored after g_debugWanted, with release order: a thread that sees g_loaded true also sees
    // the right wanted flag. The other way round, debug() could drop a text that has a
    // destination.
    g_loaded.store(true, std::memory_order_release);
}

void EnsureLoadedLocked(UtilState& s) {
    if (!s.Loaded) LoadLocked(s);
}

// Caller holds the lock. While capturing, keeps the record `fill` describes (a record that
// cannot be allocated is lost: the call itself must not fail). True when the text is to be
// written to its destination as well.
template <typename Fill>
bool CaptureLocked(UtilState& s, ZOTComChannel channel, Fill fill) {
    if (!s.Capturing) return true;
    // Copying the texts and growing the list can both run out of memory. The destination is still
    // served afterwards if AlsoWrite is set.
    try {
        ZOTComRecord record;
        record.Channel = channel;
        fill(record);
        s.Records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
    }
    return s.AlsoWrite;
}

// Records (if capturing) and writes one text whole.
void Emit(ZOTComChannel channel, const char* text, size_t length) {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    EnsureLoadedLocked(s);
    if (!CaptureLocked(s, channel, [&](ZOTComRecord& r) { r.Text.assign(text, length); })) return;
    const Destination& d = channel == ZOTComChannel::Trace ? s.Trace : s.Debug;
    if (d.Fd != kOff) WriteAll(d.Fd, text, length);
}

// Argument 2 is the format; the 0 says the arguments arrive as a va_list, so the compiler checks
// the format string alone.
__attribute__((format(printf, 2, 0)))
void FormatAndEmit(ZOTComChannel channel, const char* format, va_list args) {
    if (format == nullptr) return;
    char local[1024];
    va_list again;
    // The first vsnprintf uses up `args`, so a second pass over a long text needs its own copy,
    // and each way out from here must end it.
    va_copy(again, args);
    int needed = std::vsnprintf(local, sizeof local, format, args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    // `needed` leaves out the terminator: 1023 characters still fit in the local buffer, while
    // 1024 need the heap and a second formatting.
    if (static_cast<size_t>(needed) < sizeof local) {
        va_end(again);
        Emit(channel, local, static_cast<size_t>(needed));
        return;
    }
    char* heap = new (std::nothrow) char[static_cast<size_t>(needed) + 1];
    if (heap == nullptr) {
        va_end(again);
        Emit(channel, local, sizeof local - 1);  // the beginning is better than nothing
        return;
    }
    std::vsnprintf(heap, static_cast<size_t>(needed) + 1, format, again);
    va_end(again);
    Emit(channel, heap, static_cast<size_t>(needed));
    delete[] heap;
}

void EmitComm(ZOTComChannel channel, const char* method, const char* className, int level) {
    const char* m = method != nullptr ? method : "(null)";
    const char* c = className != nullptr ? className : "(null)";
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    EnsureLoadedLocked(s);
    // The lambda runs only while capturing, and copies the caller's strings into the record, so
    // the pointers need not outlive the call.
    const bool write = CaptureLocked(s, channel, [&](ZOTComRecord& r) {
        r.Method = m;
        r.ClassName = c;
        r.Level = level;
    });
    // Both COMM channels share the debug destination; they have none of their own.
    if (!write || s.Debug.Fd == kOff) return;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s %s::%s (%d)\n",
                          channel == ZOTComChannel::CommIn ? "COMM_IN " : "COMM_OUT", c, m, level);
    if (n <= 0) return;
    // snprintf returns the full length even when it cut the line: for a wanted 600, the 511
    // characters actually in the buffer are written.
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    WriteAll(s.Debug.Fd, line, length);
}

}  // namespace

void ZOTComUtil::trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatAndEmit(ZOTComChannel::Trace, format, args);
    va_end(args);
}

void ZOTComUtil::debug(const char* format, ...) {
    // Before the first load the flag means nothing, so the call takes the slow path, where Emit
    // reads the variables. After that, an unwanted text costs two atomic loads and no lock.
    if (g_loaded.load(std::memory_order_acquire) && !g_debugWanted.load(std::memory_order_acquire))
        return;
    va_list args;
    va_start(args, format);
    FormatAndEmit(ZOTComChannel::Debug, format, args);
    va_end(args);
}

void ZOTComUtil::COMM_IN(const char* method, const char* className, int level) {
    EmitComm(ZOTComChannel::CommIn, method, className, level);
}

void ZOTComUtil::COMM_OUT(const char* method, const char* className, int level) {
    EmitComm(ZOTComChannel::CommOut, method, className, level);
}

void ZOTComCaptureStart(bool alsoWrite) {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    // Loading first lets UpdateDebugWantedLocked judge by the real debug destination rather than
    // by the unset one.
    EnsureLoadedLocked(s);
    s.Records.clear();
    s.Capturing = true;
    s.AlsoWrite = alsoWrite;
    UpdateDebugWantedLocked(s);
}

void ZOTComCaptureStop() {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    EnsureLoadedLocked(s);
    s.Capturing = false;
    // The wanted flag falls back to whether debug has a destination; without this, debug() would
    // go on formatting texts for nobody.
    UpdateDebugWantedLocked(s);
}

bool ZOTComCaptureActive() {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.Capturing;
}

std::vector<ZOTComRecord> ZOTComCaptureRecords() {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    try {
        // The copy is made inside the try and under the lock, so it is one consistent state, and
        // running out of memory is caught here.
        return s.Records;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<std::string> ZOTComCaptureTexts(ZOTComChannel channel) {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    try {
        std::vector<std::string> texts;
        for (const ZOTComRecord& r : s.Records) {
            if (r.Channel != channel) continue;
            if (channel == ZOTComChannel::CommIn || channel == ZOTComChannel::CommOut)
                texts.push_back(r.ClassName + "::" + r.Method);
            else
                texts.push_back(r.Text);
        }
        return texts;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<ZOTComRecord> ZOTComCaptureTake() {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    std::vector<ZOTComRecord> taken;
    // Swapping allocates nothing, so unlike the copying calls this needs no catch. A record made
    // by another thread lands either in this result or in the next, never in both.
    taken.swap(s.Records);
    return taken;
}

void ZOTComCaptureClear() {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Records.clear();
    // clear() alone keeps the list's memory; this asks for it to be given back after a large
    // capture.
    s.Records.shrink_to_fit();
}

// Open calls this with the library's lock held, so it must not trace or take that lock. `path` and
// `why` must not be null; `why` is set only on failure. The caller owns the descriptor returned
// and closes it.
int ZOTComOpenTraceFile(const char* path, std::string* why) {
    const int own = OwnDescriptor(path);
    int fd = -1;
    if (own >= 0) {
        // Also finds out whether the descriptor is open at all: a closed one fails here, and `why`
        // gets the system's reason.
        const int flags = ::fcntl(own, F_GETFL);
        if (flags < 0) {
            *why = std::strerror(errno);
            return -1;
        }
        if ((flags & O_ACCMODE) == O_RDONLY) {
            *why = "open for reading only";
            return -1;
        }
        // A duplicate can be closed on reload while the original, such as stdout, stays open. It
        // shares the original's file offset and append mode.
        fd = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
    } else {
        // O_APPEND puts each write at the current end of the file, so another process writing to
        // the same file does not have its lines overwritten.
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        *why = errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno);
        return -1;
    }
    return fd;
}

void ZOTComReloadDestinations() {
    UtilState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    // Unlike EnsureLoadedLocked, this loads even when already loaded. Holding the lock keeps other
    // threads from writing to a descriptor being closed; a running capture and its records are
    // left alone.
    LoadLocked(s);
}

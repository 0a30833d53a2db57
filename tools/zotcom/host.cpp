/*
 * Loads the driver module, opens connections through its entry point and turns failures into a
 * line on standard error. Module::Load finds and keeps the entry, NewConnexion calls through it,
 * and OpenConnexion connects the new object while ConnectDiagnostics holds back libmqm's lines;
 * ReasonSuffix and ConnectCause then supply the explanation that Fail prints. SeparateOutput
 * redirects descriptor 1, after which Out and OutFd lead to the real standard output. The output
 * stream and the diagnostics are process-wide; the mutex guards the diagnostics alone, so
 * SeparateOutput has to run before other threads use Out or OutFd.
 */
#include "tools/zotcom/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/ZOTComDrvMQssEntry.h"
#include "tools/zotcom/qm.h"
#include "tools/zotcom/reasons.h"
#include "tools/zotcom/trace_tap.h"

#include "qmgr/admin.h"

namespace zotcom {
namespace {

constexpr char kModuleFile[] = "libZOTComDrvMQss.so";

// Directory of the running executable, read from Linux's /proc/self/exe, so the result does not
// depend on the working directory or on argv[0]. When the link cannot be read it is ".".
std::string ProgramDir() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// Commits to the first candidate that exists: a file that is there but does not load, or lacks the
// entry, ends the search with its own error instead of falling through to the next. The members
// are set last, so a failed Load leaves the object as it was.
bool Module::Load(const std::string& path, std::string* error) {
    std::vector<std::string> candidates;
    if (!path.empty()) {
        // A bare name would send dlopen searching the library path; the user meant a file.
        candidates.push_back(path.find('/') == std::string::npos ? "./" + path : path);
    } else {
        std::string dir = ProgramDir();
        candidates.push_back(dir + "/" + kModuleFile);
        candidates.push_back(dir + "/../lib/" + kModuleFile);
#ifdef ZOTCOM_MODULE_DIR_FROM_BIN
        // Where an installation puts libraries, when that is not ../lib (lib64, lib/<triplet>).
        std::string installed = dir + "/" ZOTCOM_MODULE_DIR_FROM_BIN "/" + kModuleFile;
        if (installed != candidates.back()) candidates.push_back(installed);
#endif
    }
    std::string reasons;
    for (const std::string& candidate : candidates) {
        // Default places are tested for existence first; a path the user gave goes straight to
        // dlopen, whose message then says what is wrong with it.
        if (path.empty() && access(candidate.c_str(), F_OK) != 0) {
            reasons += (reasons.empty() ? "" : ", ") + Shown(candidate) + " not found";
            continue;
        }
        // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, rather than at
        // some later call. RTLD_LOCAL keeps the module's symbols from resolving those of libraries
        // loaded afterwards.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            *error = "cannot load module: " + std::string(why ? why : Shown(candidate) + ": unknown error");
            return false;
        }
        void* entry = dlsym(handle, "get_connexion");
        if (entry == nullptr) {
            *error = "module " + Shown(candidate) + " has no get_connexion entry";
            dlclose(handle);
            return false;
        }
        handle_ = handle;
        entry_ = entry;
        path_ = candidate;
        return true;
    }
    *error = "cannot find module " + std::string(kModuleFile) + " (" + reasons +
             "); give its path with --module";
    return false;
}

// Call it after a successful Load: entry_ is null until then.
ZOTComConnexion* Module::NewConnexion() const {
    return ZOTComNewConnexion(entry_);
}

namespace {
int g_out_fd = STDOUT_FILENO;
std::FILE* g_out = nullptr;
}  // namespace

void SeparateOutput() {
    // Text already buffered has to leave while descriptor 1 is still the real standard output.
    std::fflush(stdout);
    // The minimum of 3 keeps the copy clear of the standard descriptors even when one of them is
    // closed.
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;  // no spare descriptor: share standard output with the driver
    std::FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        close(fd);
        return;
    }
    // From here on, whatever is written to descriptor 1 arrives on standard error. The globals are
    // set only after this succeeds, so on failure Out and OutFd still name the unchanged standard
    // output.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(out);
        return;
    }
    g_out_fd = fd;
    g_out = out;
}

int OutFd() { return g_out_fd; }

std::FILE* Out() { return g_out != nullptr ? g_out : stdout; }

// The limit counts bytes of the input, not of the result: "ab" and a newline with a limit of 3
// give ab\x0A, six characters.
std::string Shown(std::string_view text, size_t limit) {
    std::string out;
    char hex[5];
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string QmLabel(const std::string& qm) {
    // The driver's own default when no name is given.
    std::string label = qm.empty() ? std::string("MONITOR_QM") : Shown(qm);
    if (const char* server = std::getenv("MQSERVER"); server != nullptr) {
        const std::string shown = Shown(zotmq::admin::ShownMqServer(server));  // no password
        label += " (MQSERVER " + (shown.empty() ? std::string("''") : shown) + ")";
    }
    return label;
}

std::string CreateHint(const std::string& qm) {
    return "create it with: zotcom --qm " + (qm.empty() ? std::string("MONITOR_QM") : qm) +
           " qm create";
}

bool CheckHostName(const std::string& host, const std::string& role, bool strict) {
    // A name of exactly 24 bytes passes silently; 25 bytes bring the warning or the refusal.
    if (host.size() <= kMsgIdBytes) return true;
    const std::string kept = Shown(host, kMsgIdBytes);
    const std::string what = role + " '" + Shown(host) + "' is longer than the " +
                             std::to_string(kMsgIdBytes) + " bytes a MsgId holds: messages are " +
                             "addressed to '" + kept + "', which every host whose name begins with " +
                             "those bytes takes too";
    if (strict) {
        Fail(what + "; refused (--strict-host)");
        return false;
    }
    std::fprintf(stderr, "zotcom: warning: %s (--strict-host refuses such names)\n", what.c_str());
    return true;
}

void Fail(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    char hex[5];
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls (U+0080..U+009F) arrive as 0xC2 0x80..0x9F in UTF-8.
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            // The increment consumes the second byte of the pair, so 0xC2 0x9B comes out as \x9B
            // once, while 0xC3 0xA9 (an accented letter) passes unchanged.
            std::snprintf(hex, sizeof hex, "\\x%02X", c1 ? static_cast<unsigned char>(text[++i]) : c);
            line += hex;
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    std::fprintf(stderr, "zotcom: %s\n", line.c_str());
}

// The mark must be taken from the tap before the call being explained; failures traced earlier
// then stay out of the answer.
std::string ReasonSuffix(uint64_t mark, long ignore) {
    ReasonEvent event;
    if (!Tap().FirstFailure(mark, &event, ignore)) return "";
    return ": " + event.call + " reason " + DescribeReason(event.reason);
}

namespace {

// Where libmqm's lines go once zotcom has its sink: to the thread collecting them during its
// connect, else to standard error as they come. Never destroyed: the driver's threads may still
// report while the process exits.
struct Diagnostics {
    std::mutex mu;
    bool collecting = false;              // guarded by mu
    std::thread::id collector;            // guarded by mu
    std::vector<std::string> lines;       // guarded by mu
};

Diagnostics& DiagnosticsState() {
    static Diagnostics* state = new Diagnostics;
    return *state;
}

void SayDiagnostic(const std::string& line) {
    Diagnostics& d = DiagnosticsState();
    std::lock_guard<std::mutex> lock(d.mu);
    constexpr char kLibrary[] = "libmqm: ";
    // Both the thread and the prefix must match for a line to be kept. The prefix is cut off here
    // (sizeof counts the closing zero, hence the 1) and Release puts it back when it prints.
    if (d.collecting && d.collector == std::this_thread::get_id() && line.rfind(kLibrary, 0) == 0) {
        d.lines.push_back(line.substr(sizeof kLibrary - 1));
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

ConnectDiagnostics::ConnectDiagnostics() {
    static std::once_flag installed;
    // The sink is process-wide, so it is installed by the first object and stays after that object
    // is gone.
    std::call_once(installed, [] { zotmq::admin::SetDiagnosticSink(SayDiagnostic); });
    Diagnostics& d = DiagnosticsState();
    std::lock_guard<std::mutex> lock(d.mu);
    d.collecting = true;
    d.collector = std::this_thread::get_id();
    d.lines.clear();
}

ConnectDiagnostics::~ConnectDiagnostics() { Release(true); }

std::vector<std::string> ConnectDiagnostics::Release(bool pass_on) {
    Diagnostics& d = DiagnosticsState();
    std::lock_guard<std::mutex> lock(d.mu);
    // Makes a second Release harmless, which the destructor relies on after an explicit one.
    if (!d.collecting) return {};
    d.collecting = false;
    std::vector<std::string> lines = std::move(d.lines);
    d.lines.clear();
    if (!pass_on) return lines;
    for (const std::string& line : lines) std::fprintf(stderr, "libmqm: %s\n", line.c_str());
    return {};
}

namespace {

// A queue-manager name the driver's connect refuses by MQ's rules (the host(port) form aside).
bool BreaksNameRules(const std::string& qm) {
    const bool host_port = !qm.empty() && qm.back() == ')' && qm.find('(') != std::string::npos;
    return !host_port && std::any_of(qm.begin(), qm.end(), [](char c) {
        return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '/' && c != '_' &&
               c != '%';
    });
}

}  // namespace

// Looks for the most telling cause first: a malformed MQSERVER, then the remote store's own
// reason, then the library's lines, and the name's fault only when the library said nothing. The
// first two return at once, without the creation hint.
std::string ConnectCause(const std::string& qm, long reason,
                         const std::vector<std::string>& library) {
    const char* server = std::getenv("MQSERVER");
    const std::string problem = server != nullptr ? zotmq::admin::MqServerProblem(server) : "";
    if (!problem.empty()) return ": " + problem;
    if (server != nullptr && (reason == kReasonQmNotAvailable || reason == kReasonNotAuthorized)) {
        // 2059 or 2035 alone does not say what is wrong with the server; the store does, with
        // what to do about it.
        if (std::string cause = RemoteCause(qm); !cause.empty()) return ": " + cause;
    }
    std::string why;
    for (const std::string& line : library) why += ": " + line;
    if (why.empty() && BreaksNameRules(qm)) {
        why = ": the name breaks MQ's name rules (letters, digits and . / _ % only; or "
              "host(port) of a PostgreSQL server)";
    }
    // The queue manager says only that it was never created; what to run is ours to say.
    if (reason == kReasonQmNameError && NeverCreated(qm)) why += "; " + CreateHint(qm);
    return why;
}

ConnexionPtr OpenConnexion(const Module& module, const Common& common,
                           ZOTComMessageFactory* factory, int* exit_code) {
    ConnexionPtr connexion(module.NewConnexion());
    if (!connexion) {
        Fail("module " + Shown(module.Path()) + " could not make a connection object");
        *exit_code = kExitModule;
        return nullptr;
    }
    // Taken before Connect, so that the failure looked up below belongs to this attempt.
    uint64_t mark = Tap().Mark();
    ConnectDiagnostics diagnostics;
    const bool connected = connexion->Connect(common.qm.c_str(), factory) == 1;
    // On success the lines go to standard error and this is empty; on failure they come back to be
    // joined into the single error line.
    const std::vector<std::string> library = diagnostics.Release(connected);
    if (connected) return connexion;
    ReasonEvent event;
    std::string why = ReasonSuffix(mark);
    // Reason 0 stands for a refusal that left no failure in the trace; ConnectCause can still name
    // a bad MQSERVER or quote the library then.
    why += ConnectCause(common.qm, Tap().FirstFailure(mark, &event) ? event.reason : 0, library);
    Fail("cannot connect to queue manager " + QmLabel(common.qm) +
         (why.empty() ? ": refused" : why));
    *exit_code = kExitConnect;
    return nullptr;
}

}  // namespace zotcom

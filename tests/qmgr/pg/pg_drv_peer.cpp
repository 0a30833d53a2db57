// A host process for the failover tests: it sends or listens through the driver module, as a
// framework host does (get_connexion, Connect, PutComMessage, DeclareWait and WaitingLoop), with
// MQSERVER from the environment. The driver's own recovery is all it has: a send that the driver
// gives up on is sent again, the same message, after a pause.
//
//   pg_drv_peer send QUEUE HOST TAG COUNT PAUSE_MS
//       sends TAG:0 .. TAG:COUNT-1 to HOST, PAUSE_MS apart. Prints per message "sent TAG:N ok"
//       (the driver traced no failure while sending it) or "sent TAG:N retried" (it met the
//       break: the driver reconnected and repeated, or gave up and the message was sent again).
//   pg_drv_peer mesh QUEUE COUNT HOST...
//       this host (ZOTCOM_HOSTNAME) listens on QUEUE (DeclareWait), sends COUNT messages to each
//       HOST other than itself, then takes what its listener delivers until it has one message
//       from every other host COUNT times over, or 120 s have passed. Prints one line:
//       "mesh sent S errors E got G expected X ms T" (T: from the first send to the last take).
//   pg_drv_peer listen QUEUE STOP_FILE
//       DeclareWait on QUEUE and takes what the listener delivers with WaitingLoop until a wait
//       ends empty after STOP_FILE exists; prints "got DATA" for each.
// ZOTCOM_TRACE must name a file of this process's own: the driver's trace lines there tell a
// send that met a break. Both print "break" for each send the driver gave up, and exit 0 when
// done, 2 when the server stayed away for 90 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/ZOTComMQConnexion.h"
#include "platform/ZOTComServices.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kServerAway = std::chrono::seconds(90);

// What this program reports: standard output as it was given. The driver's listener writes
// lines of its own to standard output, which go to /dev/null instead.
std::FILE* g_out = stdout;

void SeparateOutput() {
    const int report = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) return;
    ::close(null);
    g_out = ::fdopen(report, "w");
    if (g_out == nullptr) g_out = stderr;
    std::setvbuf(g_out, nullptr, _IOLBF, 0);
}

bool Exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// The driver's trace file, read from where the last look ended.
class TraceFile {
public:
    explicit TraceFile(const char* path) : path_(path == nullptr ? "" : path) {}
    // True when a failure line was written since the last call.
    bool FailureSince() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return false;
        in.seekg(static_cast<std::streamoff>(seen_));
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        seen_ += more.size();
        return more.find("reason code") != std::string::npos;
    }

private:
    std::string path_;
    size_t seen_ = 0;
};

// Connects, retrying while the server is away (the listener and later sends recover on their own).
bool Connect(ZOTComMQConnexion* c, ZOTComMessageFactory* factory) {
    char qm[] = "";
    auto until = Clock::now() + kServerAway;
    while (c->Connect(qm, factory) != 1) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

int Send(std::string queue, std::string host, const std::string& tag, long count, long pause_ms) {
    TraceFile trace(std::getenv("ZOTCOM_TRACE"));
    ZOTComMQConnexion* c = get_connexion(nullptr);
    if (c == nullptr || !Connect(c, nullptr)) return 2;
    (void)trace.FailureSince();
    for (long i = 0; i < count; ++i) {
        const std::string data = tag + ":" + std::to_string(i);
        bool retried = false;
        auto until = Clock::now() + kServerAway;
        for (;;) {
            ZOTComByteMessage message(data.data(), static_cast<long>(data.size()));
            const int result = c->PutComMessage(message, queue.data(), host.data(), nullptr);
            retried = trace.FailureSince() || retried;
            if (result == 1) break;
            std::fprintf(g_out, "break put\n");
            if (Clock::now() > until) return 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(g_out, "sent %s %s\n", data.c_str(), retried ? "retried" : "ok");
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    delete c;
    return 0;
}

int Listen(std::string queue, const char* stop_file) {
    ZOTComByteMessageFactory factory;
    ZOTComMQConnexion* c = get_connexion(nullptr);
    if (c == nullptr || !Connect(c, &factory)) return 2;
    if (c->DeclareWait(queue.data()) != 0) {
        std::fprintf(g_out, "error DeclareWait\n");
        return 1;
    }
    for (;;) {
        int status = 0;
        ZOTComMessage* m = c->WaitingLoop(nullptr, 1000, status);
        if (m == nullptr) {
            if (Exists(stop_file)) break;
            continue;
        }
        auto* bytes = static_cast<ZOTComByteMessage*>(m);
        std::fprintf(g_out, "got %.*s\n", static_cast<int>(bytes->Length()), bytes->Data());
        delete m;
    }
    delete c;
    return 0;
}

int Mesh(std::string queue, long count, const std::vector<std::string>& hosts) {
    const std::string self = ZOTComDriver::GetComHostname();
    ZOTComByteMessageFactory factory;
    ZOTComMQConnexion* c = get_connexion(nullptr);
    if (c == nullptr || !Connect(c, &factory)) return 2;
    if (c->DeclareWait(queue.data()) != 0) {
        std::fprintf(g_out, "error DeclareWait\n");
        return 1;
    }
    long sent = 0, errors = 0, got = 0, expected = 0;
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        for (std::string to : hosts) {
            if (to == self) continue;
            if (i == 0) expected += count;
            const std::string data = self + ">" + to + ":" + std::to_string(i);
            ZOTComByteMessage message(data.data(), static_cast<long>(data.size()));
            if (c->PutComMessage(message, queue.data(), to.data(), nullptr) == 1) {
                ++sent;
            } else {
                ++errors;
            }
        }
    }
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (got < expected && Clock::now() < until) {
        int status = 0;
        ZOTComMessage* m = c->WaitingLoop(nullptr, 1000, status);
        if (m == nullptr) continue;
        auto* bytes = static_cast<ZOTComByteMessage*>(m);
        const std::string data(bytes->Data() == nullptr ? "" : bytes->Data(), static_cast<size_t>(bytes->Length()));
        // Only what is addressed to this host reaches it.
        if (data.find(">" + self + ":") == std::string::npos) ++errors;
        ++got;
        delete m;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::fprintf(g_out, "mesh sent %ld errors %ld got %ld expected %ld ms %lld\n", sent, errors, got, expected,
                 static_cast<long long>(ms));
    delete c;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SeparateOutput();
    if (argc == 7 && std::strcmp(argv[1], "send") == 0) {
        return Send(argv[2], argv[3], argv[4], std::atol(argv[5]), std::atol(argv[6]));
    }
    if (argc == 4 && std::strcmp(argv[1], "listen") == 0) return Listen(argv[2], argv[3]);
    if (argc >= 5 && std::strcmp(argv[1], "mesh") == 0) {
        return Mesh(argv[2], std::atol(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    }
    std::fprintf(stderr, "usage: pg_drv_peer send QUEUE HOST TAG COUNT PAUSE_MS | listen QUEUE STOP_FILE | mesh QUEUE COUNT HOST...\n");
    return 64;
}

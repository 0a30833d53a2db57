#include "tools/zotcom/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "driver/ZOTComMQConnexion.h"
#include "tools/zotcom/qm.h"
#include "tools/zotcom/reasons.h"
#include "tools/zotcom/trace_tap.h"

#include "qmgr/admin.h"

namespace zotcom {
namespace {

constexpr char kModuleFile[] = "libZOTComDrvMQss.so";

std::string ProgramDir() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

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
        if (path.empty() && access(candidate.c_str(), F_OK) != 0) {
            reasons += (reasons.empty() ? "" : ", ") + candidate + " not found";
            continue;
        }
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            *error = "cannot load module: " + std::string(why ? why : candidate + ": unknown error");
            return false;
        }
        void* entry = dlsym(handle, "get_connexion");
        if (entry == nullptr) {
            *error = "module " + candidate + " has no get_connexion entry";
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

ZOTComConnexion* Module::NewConnexion() const {
    using Entry = ZOTComMQConnexion* (*)(ZOTComMQConnexion**);
    auto entry = reinterpret_cast<Entry>(entry_);
    ZOTComMQConnexion* made = nullptr;
    entry(&made);
    return made;
}

namespace {
int g_out_fd = STDOUT_FILENO;
std::FILE* g_out = nullptr;
}  // namespace

void SeparateOutput() {
    std::fflush(stdout);
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;  // no spare descriptor: share standard output with the driver
    std::FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        close(fd);
        return;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(out);
        return;
    }
    g_out_fd = fd;
    g_out = out;
}

int OutFd() { return g_out_fd; }

std::FILE* Out() { return g_out != nullptr ? g_out : stdout; }

std::string QmLabel(const std::string& qm) {
    // The driver's own default when no name is given.
    std::string label = qm.empty() ? std::string("MONITOR_QM") : qm;
    if (const char* server = std::getenv("MQSERVER"); server != nullptr) {
        label += " (MQSERVER " + zotmq::admin::ShownMqServer(server) + ")";  // no password
    }
    return label;
}

std::string CreateHint(const std::string& qm) {
    return "create it with: zotcom --qm " + (qm.empty() ? std::string("MONITOR_QM") : qm) +
           " qm create";
}

void Fail(const std::string& text) {
    std::fprintf(stderr, "zotcom: %s\n", text.c_str());
}

std::string ReasonSuffix(uint64_t mark, long ignore) {
    ReasonEvent event;
    if (!Tap().FirstFailure(mark, &event, ignore)) return "";
    return ": " + event.call + " reason " + DescribeReason(event.reason);
}

ConnexionPtr OpenConnexion(const Module& module, const Common& common,
                           ZOTComMessageFactory* factory, int* exit_code) {
    ConnexionPtr connexion(module.NewConnexion());
    if (!connexion) {
        Fail("module " + module.Path() + " could not make a connection object");
        *exit_code = kExitModule;
        return nullptr;
    }
    uint64_t mark = Tap().Mark();
    if (connexion->Connect(common.qm.c_str(), factory) != 1) {
        std::string why = ReasonSuffix(mark);
        ReasonEvent event;
        const bool failed = Tap().FirstFailure(mark, &event);
        if (failed &&
            (event.reason == kReasonQmNotAvailable || event.reason == kReasonNotAuthorized) &&
            std::getenv("MQSERVER") != nullptr) {
            // 2059 or 2035 alone does not say what is wrong with the server; the store does.
            std::string cause = RemoteCause(common.qm);
            if (!cause.empty()) why += ": " + cause;
        }
        // The queue manager says only that it was never created; what to run is ours to say.
        if (failed && event.reason == kReasonQmNameError && NeverCreated(common.qm)) {
            why += "; " + CreateHint(common.qm);
        }
        Fail("cannot connect to queue manager " + QmLabel(common.qm) +
             (why.empty() ? ": refused" : why));
        *exit_code = kExitConnect;
        return nullptr;
    }
    return connexion;
}

}  // namespace zotcom

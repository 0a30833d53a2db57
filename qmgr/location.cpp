// Where a connection's queue manager lives, and opening a session there.
#include "qmgr/location.h"

#include <unistd.h>

#include <cstdlib>

#include "qmgr/settings.h"

namespace zotmq {

std::string LocalDataDir() {
    // The setting wins and is returned as it stands. Only this step can yield ":memory:", as the
    // others build a path.
    if (std::string data = settings::Data().value; !data.empty()) return data;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::string(state) + "/zotmq";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.local/state/zotmq";
    }
    // The user id keeps users apart in the shared /tmp: user 1000 gets /tmp/zotmq-1000.
    return "/tmp/zotmq-" + std::to_string(static_cast<long>(getuid()));
}

std::string EffectiveQMgrName(std::string name) {
    // Drops one '*' before the empty test, so `*QM1` becomes `QM1`, and a lone `*` ends as the
    // default name.
    if (!name.empty() && name.front() == '*') name.erase(0, 1);
    if (name.empty()) name = kDefaultQMgrName;
    return name;
}

Location LocalLocation(const std::string& qmgr) {
    Location location;
    location.qmgr = qmgr;
    std::string dir = LocalDataDir();
    // data_dir stays unset for the in-process store.
    if (dir == ":memory:") {
        location.kind = Location::Kind::Memory;
    } else {
        location.kind = Location::Kind::File;
        location.data_dir = std::move(dir);
    }
    return location;
}

std::unique_ptr<Session> OpenSession(const Location& location, Status* status,
                                     std::string* error) {
    *status = Status::Ok;
    // Cleared up front because the in-process store is given neither `status` nor `error`, and old
    // values would otherwise remain.
    error->clear();
    switch (location.kind) {
        case Location::Kind::Memory:
            return OpenMemorySession(location.qmgr);
        case Location::Kind::File:
            return OpenFileSession(location.data_dir, location.qmgr, status, error, location.create);
        case Location::Kind::Postgres:
            // A server list takes precedence; host and port count only without one.
            if (location.servers.empty()) {
                return OpenPgSession(location.host, location.port, location.qmgr, status, error,
                                     location.create);
            }
            return OpenPgSession(location.servers, location.qmgr, status, error, location.create);
    }
    *status = Status::Error;
    *error = "unknown store";
    // Reached only when `kind` matches no case above.
    return nullptr;
}

}  // namespace zotmq

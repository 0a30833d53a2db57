// Where a connection's queue manager lives, and opening a session there.
#include <cstdlib>

#include "qmgr/store.h"

namespace zotmq {

std::unique_ptr<Session> OpenSession(const Location& location, Status* status,
                                     std::string* error) {
    *status = Status::Ok;
    error->clear();
    switch (location.kind) {
        case Location::Kind::Memory:
            return OpenMemorySession(location.qmgr);
        case Location::Kind::File:
            return OpenFileSession(location.data_dir, location.qmgr, status, error);
        case Location::Kind::Postgres:
            return OpenPgSession(location.host, location.port, location.qmgr, status, error);
    }
    *status = Status::Error;
    *error = "unknown store";
    return nullptr;
}

}  // namespace zotmq

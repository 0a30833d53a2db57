// Remote store (PostgreSQL). Placeholder until the store lands.
#include "qmgr/store.h"

namespace zotmq {

std::unique_ptr<Session> OpenPgSession(const std::string&, int, const std::string&, Status* status,
                                       std::string* error) {
    *status = Status::Broken;
    *error = "remote queue managers are not available in this build";
    return nullptr;
}

}  // namespace zotmq

// Machine-local store (SQLite). Placeholder until the store lands.
#include "qmgr/store.h"

namespace zotmq {

std::unique_ptr<Session> OpenFileSession(const std::string&, const std::string&, Status* status,
                                         std::string* error) {
    *status = Status::Broken;
    *error = "machine-local queue managers are not available in this build";
    return nullptr;
}

}  // namespace zotmq

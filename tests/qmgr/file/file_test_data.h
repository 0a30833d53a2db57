// Messages for the machine-local store's tests at the message-store interface; the rest of what
// they share with the other multi-process tests is in tests/qmgr/peer_data.h.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "qmgr/store.h"
#include "tests/qmgr/peer_data.h"

namespace testdata {

// An id made from text (cut or padded with zeros to 24 bytes).
inline zotmq::Id24 IdOf(const std::string& text) {
    zotmq::Id24 id{};
    std::memcpy(id.data(), text.data(), std::min(text.size(), id.size()));
    return id;
}

inline zotmq::StoredMessage Make(const std::string& tag, int n, int persistent) {
    zotmq::StoredMessage m;
    m.msg_id = IdOf(tag + ":" + std::to_string(n));
    m.persistence = persistent;
    m.priority = 5;
    m.descriptor = std::string("desc\0", 5) + tag;
    m.data = Body(tag, n);
    return m;
}

}  // namespace testdata

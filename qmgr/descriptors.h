// The MQI structures as the queue manager reads and writes them: how much of a caller's structure
// its Version covers, copies of that part, identifiers, and the descriptor a message is stored
// with and handed back with. No handles, no store. Internal to libmqm.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "platform/mqi.h"
#include "qmgr/store.h"

namespace zotmq {

// The four characters of a structure's StrucId are `id`'s.
inline bool IdIs(const MQCHAR* field, const char (&id)[5]) {
    return std::memcmp(field, id, 4) == 0;
}

inline Id24 ToId(const MQBYTE* bytes) {
    Id24 id;
    std::memcpy(id.data(), bytes, id.size());
    return id;
}

// Bytes of the structure that a caller's Version covers.
size_t MdLength(MQLONG version);
size_t GmoLength(MQLONG version);
size_t PmoLength(MQLONG version);
size_t OdLength(MQLONG version);
size_t CnoLength(MQLONG version);
size_t CdLength(MQLONG version);

// A copy of the part of a caller's structure that its version covers; the rest zero.
template <typename T>
T CopyPart(const void* p, size_t length) {
    T out{};
    std::memcpy(static_cast<void*>(&out), p, std::min(length, sizeof(T)));
    return out;
}

// Unique 24-byte identifiers: "AMQ ", the first 12 characters of the queue-manager name, and an
// 8-byte value from a counter seeded at random per process (so that processes sharing a store
// do not collide).
Id24 NewId(const std::string& qmgr);

// The coded character set of every queue manager here (UTF-8): what MQCCSI_Q_MGR stands for.
inline constexpr MQLONG kQMgrCcsid = 1208;

// The version-2 descriptor a put to queue manager `qmgr` stores: the caller's `md` with the
// identifiers, group fields, resolved priority and persistence of `msg`, the context the put
// options `pmo_options` ask the queue manager to supply (date and time, user, program), and
// what MQ resolves at put: MQCCSI_Q_MGR becomes kQMgrCcsid, and a blank ReplyToQMgr (with a
// ReplyToQ) the queue manager's own name.
MQMD StoredDescriptor(const MQMD& md, const StoredMessage& msg, MQLONG pmo_options,
                      MQLONG length, const std::string& qmgr);

// Expiry. A message put with an Expiry (tenths of a second) carries the moment it expires, in
// milliseconds of the system clock (shared by every process on a store), after the stored MQMD
// in its descriptor; the stores keep the descriptor whole without looking into it.
void AppendExpiry(std::string* descriptor, MQLONG expiry);
// Milliseconds left before the message expires (0 or less: it has); none when it never does.
std::optional<int64_t> MsToExpiry(const StoredMessage& m);

// The version-2 descriptor of a stored message; the store's fields are authoritative.
MQMD Descriptor(const StoredMessage& m);

// A version-1 MQMD cannot carry the version-2 fields: such a message comes with an MQMDE in
// front of its data.
bool NeedsExtension(const MQMD& stored);
MQMDE Extension(const MQMD& stored);

}  // namespace zotmq

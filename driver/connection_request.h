// The connection request that both connects hand MQCONNX: connect options that point to a
// client channel of our own. Built afresh, on the caller's stack, for every attempt.
#pragma once

#include "platform/mqi.h"

namespace zotdrv {

inline constexpr char kChannelName[] = "ZOTBATCHANNEL";

struct ConnectionRequest {
    MQCD Channel;
    MQCNO Options;  // ClientConnPtr points at Channel: the request must not be copied
};

// MQ's client-connection channel default named "ZOTBATCHANNEL", with `connectionName` (cut to
// the field, zero-filled) as its connection name, and version-2 connect options that point
// to it.
void BuildConnectionRequest(ConnectionRequest& request, const char* connectionName);

}  // namespace zotdrv

// MQ reason codes as zotcom reports them, and zotcom's exit statuses.
#pragma once

#include <string>

namespace zotcom {

// Exit statuses; README documents them. Keep the numbers stable: scripts test them.
enum Exit : int {
    kExitOk = 0,
    kExitIo = 1,           // a file could not be read or written; an unexpected failure
    kExitUsage = 2,        // bad arguments
    kExitNoMessage = 3,    // nothing (or not everything) came within the wait
    kExitModule = 4,       // the driver module cannot be loaded or lacks get_connexion
    kExitConnect = 5,      // the queue manager refused the connection
    kExitQueue = 6,        // a queue operation failed (open, put, get)
    kExitMismatch = 7,     // roundtrip: a message came back different
    kExitAdmin = 8,        // qm: the queue manager's store refused the request
};

// The MQ name of a reason code ("MQRC_Q_FULL"), or "MQRC_?" when it is not in the table.
const char* ReasonName(long reason);

// "2085 (MQRC_UNKNOWN_OBJECT_NAME)".
std::string DescribeReason(long reason);

inline constexpr long kReasonNoMessage = 2033;  // MQRC_NO_MSG_AVAILABLE
inline constexpr long kReasonQmNameError = 2058;     // MQRC_Q_MGR_NAME_ERROR
inline constexpr long kReasonQmNotAvailable = 2059;  // MQRC_Q_MGR_NOT_AVAILABLE
inline constexpr long kReasonNotAuthorized = 2035;   // MQRC_NOT_AUTHORIZED

}  // namespace zotcom

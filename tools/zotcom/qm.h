// qm: the queue manager's queues, through its administration interface.
#pragma once

#include <string>

#include "tools/zotcom/host.h"

namespace zotcom {

enum class QmAction { None, List, Define, Purge, Incomplete, Schema };

struct QmOptions {
    QmAction action = QmAction::None;
    std::string queue;
    int max_depth = 5000;        // MQ's default MaxQDepth
    int max_length = 4194304;    // MQ's default MaxMsgLength
    bool persistent = false;     // DefPersistence; MQ's default is not persistent
    int min_age_s = 60;
    bool purge_incomplete = false;
    bool json = false;            // list, incomplete: JSON instead of the table
    bool install_schema = false;  // schema: install on the server instead of printing the SQL
};

int RunQm(const Common& common, const QmOptions& options);

// Why the remote queue manager `qm` (MQSERVER set) cannot be reached, as its store says, and
// what to do about it, in one line without secrets; "" when the store opens after all or this
// build has no administration interface.
std::string RemoteCause(const std::string& qm);

// How many segments, of how many logical messages, on `queue` can never complete (whatever
// their age); false when that cannot be told.
bool CountIncomplete(const std::string& qm, const std::string& queue, int* segments,
                     int* messages);

}  // namespace zotcom

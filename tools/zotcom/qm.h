// qm and browse: queue managers and their queues, through the administration interface.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qmgr/admin.h"
#include "tools/zotcom/host.h"

namespace zotcom {

enum class QmAction {
    None, Create, List, Queues, Show, Define, Alter, Delete, Purge, Browse, Incomplete, Schema,
    Unload, Load, Status, Compact, DeleteQm
};

struct QmOptions {
    QmAction action = QmAction::None;
    std::string queue;
    int max_depth = 5000;        // MQ's default MaxQDepth
    int max_length = 4194304;    // MQ's default MaxMsgLength
    bool persistent = false;     // DefPersistence; MQ's default is not persistent
    int backout_threshold = 0;   // BOTHRESH; 0: none
    std::string backout_queue;   // BOQNAME; "": none
    bool inhibit_get = false;    // define: GET(DISABLED)
    bool inhibit_put = false;    // define: PUT(DISABLED)
    int min_age_s = 60;
    bool purge_incomplete = false;
    bool json = false;            // list, incomplete: JSON instead of the table
    bool install_schema = false;  // schema: install on the server instead of printing the SQL
    bool purge = false;           // delete: remove the queue's messages with it
    // alter: what to change (unset: unchanged).
    std::optional<int> new_max_depth;
    std::optional<int> new_max_length;
    bool alter_persistent = false;      // alter --persistent
    bool alter_not_persistent = false;  // alter --not-persistent
    std::optional<int> new_backout_threshold;
    std::optional<std::string> new_backout_queue;
    std::optional<bool> new_inhibit_get;  // alter --inhibit-get / --allow-get
    std::optional<bool> new_inhibit_put;  // alter --inhibit-put / --allow-put
    int browse_count = 0;         // browse: messages to show (0: all)
    int browse_bytes = 32;        // browse: bytes of each message to show
    std::optional<long> browse_max_bytes;  // browse: bytes of each to show, past 4096 (0: all)
    std::string msg_id;           // browse: only messages with this MsgId (hexadecimal)
    std::string correl_id;        // browse: only messages with this CorrelId (hexadecimal)
    std::string file;             // unload, load: the file ("" or "-": standard output, input)
    int watch_s = 0;              // status: look again every so many seconds (0: once)
    int watch_count = 0;          // status --watch: this many looks (0: until interrupted)
    bool force = false;           // delete-qm: with the messages still on its queues
};

int RunQm(const Common& common, const QmOptions& options);
int RunBrowse(const Common& common, const QmOptions& options);
int RunUnload(const Common& common, const QmOptions& options);
int RunLoad(const Common& common, const QmOptions& options);
int RunStatus(const Common& common, const QmOptions& options);
int RunCompact(const Common& common);
int RunDeleteQm(const Common& common, const QmOptions& options);

// What the qm verbs share: a refused request in one line (status kExitAdmin), a document on
// standard output, the queue manager's name.
// `qm`: the queue manager asked for (--qm), so that one never created gets the command that
// creates it.
int Report(const zotmq::admin::Outcome& outcome, const std::string* qm = nullptr);
void PrintJson(const nlohmann::ordered_json& doc);
std::string QmName(const Common& common);

// Why the remote queue manager `qm` (MQSERVER set) cannot be reached, as its store says, and
// what to do about it, in one line without secrets; "" when the store opens after all or this
// build has no administration interface.
std::string RemoteCause(const std::string& qm);
// Whether queue manager `qm` (empty: the default one) was never created where a connect would
// reach it (so that a 2058 means that, not a name that breaks the rules).
bool NeverCreated(const std::string& qm);

}  // namespace zotcom

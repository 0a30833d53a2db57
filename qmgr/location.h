// Which queue manager a name means and where a machine-local one lives: one rule for a connect
// (connect.cpp), the administration functions (admin.cpp) and the testing interface (testing.cpp).
// Internal to libmqm.
#pragma once

#include <string>

#include "qmgr/store.h"

namespace zotmq {

// The queue manager a bindings connect with a blank name reaches.
inline constexpr const char* kDefaultQMgrName = "MONITOR_QM";

// The PostgreSQL port when MQSERVER's host(port) gives none.
inline constexpr int kDefaultPgPort = 5432;

// The data directory of local queue managers: ZOTMQ_DATA, else $XDG_STATE_HOME/zotmq (an
// absolute XDG_STATE_HOME only), else ~/.local/state/zotmq, else /tmp/zotmq-<uid>.
// ":memory:" selects the in-process store.
std::string LocalDataDir();

// A valid queue-manager name as it is used: without a leading '*', and the default queue
// manager for a blank one.
std::string EffectiveQMgrName(std::string name);

// The machine-local store of queue manager `qmgr` (an effective name) as a bindings connect
// reaches it now: the in-process store, or the file store in the data directory.
Location LocalLocation(const std::string& qmgr);

}  // namespace zotmq

// Machine-local store: what tests reach of it beside the message-store interface.
#pragma once

#include <cstdint>

#include "qmgr/stores/data_dir.h"

namespace zotmq {

// How many batches of wake-up file changes this process's watcher has passed on (for tests:
// proof that a wake-up came from another process's put, not from the fallback poll).
uint64_t FileStoreWatcherEvents();

// How many gets of this process's sessions are asleep waiting for a message now (for tests: a
// get counted here sees every later put, so a test can put only once a getter waits).
int FileStoreWaitingGets();

}  // namespace zotmq

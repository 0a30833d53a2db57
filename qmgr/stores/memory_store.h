// The in-process store (ZOTMQ_DATA=":memory:"): one queue manager per name, shared by every
// connection of the process and living until the process ends.
#pragma once

#include <string>
#include <vector>

#include "qmgr/store.h"

namespace zotmq {

// Empties every in-process queue manager (queues and messages). Waiting gets see their queue
// vanish. Tests only.
void ResetMemoryStores();

// The names of the in-process queue managers made so far, sorted.
std::vector<std::string> MemoryStoreNames();

}  // namespace zotmq

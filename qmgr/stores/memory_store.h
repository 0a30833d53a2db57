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

// How many gets of this process's in-process sessions wait for a message now (for tests: a get
// counted here is registered with its queue, so every later put of a message it can take wakes it).
int MemoryStoreWaitingGets();

// The names of the in-process queue managers made so far, sorted.
std::vector<std::string> MemoryStoreNames();

}  // namespace zotmq

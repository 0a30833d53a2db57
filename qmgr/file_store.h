// Machine-local store: the parts that are pure logic, kept apart so that tests can reach them.
#pragma once

#include <cstdint>
#include <string>

namespace zotmq {

// Every file of a queue manager's store starts with its database's name: the database itself,
// SQLite's "-wal" and "-shm" companions, and our ".wake" file.
inline constexpr const char kFileStoreSuffix[] = ".qmgr.db";
inline constexpr const char kFileStoreWakeSuffix[] = ".wake";

// The database's file name (no directory) for queue manager `qmgr`, or an empty string when the
// name cannot be stored. Bytes outside [A-Za-z0-9._] (and a leading '.') become %XX, an empty
// name becomes "%" (which no other name encodes to), and the fixed suffix follows; so the
// result never contains '/', never starts with '.', is never "." or "..", and two names never
// share a file.
std::string FileStoreDbName(const std::string& qmgr);

// How many batches of wake-up file changes this process's watcher has passed on (for tests:
// proof that a wake-up came from another process's put, not from the fallback poll).
uint64_t FileStoreWatcherEvents();

// How many gets of this process's sessions are asleep waiting for a message now (for tests: a
// get counted here sees every later put, so a test can put only once a getter waits).
int FileStoreWaitingGets();

}  // namespace zotmq

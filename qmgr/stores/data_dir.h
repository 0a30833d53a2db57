// The data directory of machine-local stores, handled so that no other user's file can stand in
// for ours: the directories made private to the user, a directory in a place others may write to
// (/tmp) refused unless it is this user's own real directory, queue-manager names encoded into
// file names that can never leave the directory, and the wake-up file opened without following
// a link. Internal to the file store (file_store.h gives tests the name encoding).
#pragma once

#include <string>
#include <vector>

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

// The queue managers whose stores are in directory `dir`, by name (FileStoreDbName undone),
// sorted. A missing directory holds none. False, with *error, when it cannot be read.
bool ListFileStores(const std::string& dir, std::vector<std::string>* names, std::string* error);

// Creates the missing directories of `path`, each private to the user.
bool MakeDirs(const std::string& path, std::string* error);

// A data directory whose parent other users may write to (/tmp, where the per-user fallback
// lives) may have been made in advance by one of them, or be a link to theirs; their store
// would then be ours. There it is used only as a real directory of this user that no one else
// may write to. Elsewhere (under the user's home, a directory the user chose) it stands as given.
bool CheckDataDirSafe(const std::string& given, std::string* error);

// Makes a new directory entry in `dir` durable.
void SyncDir(const std::string& dir);

// Opens the wake-up file, creating it private if missing, never through a link. (Never do this
// to the database: a close() of any descriptor of a file drops every POSIX lock this process
// holds on it, the locks of this process's other SQLite connections included.)
bool OpenWakeFile(const std::string& path, int* fd_out, std::string* error);

}  // namespace zotmq

// The data directory of machine-local stores, handled so that no other user's file can stand in
// for ours: the directories made private to the user, a directory refused unless it is this
// user's own that no one else may write to (and a real one in a place others may write to, such
// as /tmp), queue-manager names encoded into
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

// The data directory must be this user's own, and no one else may write to it, wherever it
// is: another user who may write there can put a database of theirs in place of ours, or read
// and change every message. Where its parent is a directory other users may write to (/tmp,
// where the per-user fallback lives) it must also be a real directory, not a link (one of them
// may have made the link in advance); elsewhere a link the user made is followed and what it
// leads to is checked.
bool CheckDataDirSafe(const std::string& given, std::string* error);

// Makes a new directory entry in `dir` durable.
void SyncDir(const std::string& dir);

// Opens the wake-up file, creating it private if missing, never through a link. (Never do this
// to the database: a close() of any descriptor of a file drops every POSIX lock this process
// holds on it, the locks of this process's other SQLite connections included.)
bool OpenWakeFile(const std::string& path, int* fd_out, std::string* error);

}  // namespace zotmq

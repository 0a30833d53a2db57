// The data directory of machine-local stores, handled so that no other user's file can stand in
// for ours: the directories made private to the user, the data directory opened once and checked
// by its descriptor with every directory on the way to it, queue-manager names encoded into file
// names that can never leave the directory, the store's files checked and made private without
// following a link, and a database's schema compared with the store's own. Internal to the file
// store (file_store.h gives tests the name encoding).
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

// Opens the data directory `given` once and checks it by its descriptor: it must be a directory,
// this user's own, that no one else may write to (another user who may write there can put a
// database of theirs in place of ours, or read and change every message). The entry
// itself never through a symbolic link (O_NOFOLLOW), unless the entry is a link of the user's
// own in a parent no one else may write to: then what it leads to is opened the same way (one
// link, no further). Every directory on the way to it, from the root, is
// opened in turn without following a link and refused when someone else may replace an entry
// of it: one owned by another user (not root), or one that others may write to without the
// sticky bit (a group write counts unless the group is the user's own effective group). So no
// other user can swap what the path leads to after the check, and *real_path (the path without
// links) reaches the same directory for what must go by path (SQLite). The descriptor
// (O_CLOEXEC), or -1 with *error naming the directory and why.
int OpenDataDir(const std::string& given, std::string* real_path, std::string* error);

// Checks the database file `name` in the directory open as `dir_fd`, its "-wal" and "-shm"
// companions and its wake-up file (whose locks tell which units of work are alive), each
// without following or opening it (a close() of a descriptor of the database would drop this
// process's SQLite locks on it): where one exists it must be a regular file, not a link, this
// user's own, and no one else may write to it. False with *error naming the first that is not.
bool CheckDatabaseFiles(int dir_fd, const std::string& name, std::string* error);

// Makes the database file `name` in `dir_fd` and whichever of its companions exist private
// (0600), never through a link; false with *error when one cannot be (not silently).
bool MakeDatabaseFilesPrivate(int dir_fd, const std::string& name, std::string* error);

// One entry of a SQLite schema listing (sqlite_master): its type ("table", "index", "view",
// "trigger"), its name and the table it belongs to.
struct SchemaEntry {
    std::string type;
    std::string name;
    std::string table;
    bool operator<(const SchemaEntry& o) const;
};

// What `found` (a database's listing) holds that `own` (the store's own schema, as the store
// creates it) does not, each as "<type> <name>" (or "<type> <name> on <table>" when it belongs
// to another table than the store's entry of that name), the name escaped as an error line
// shows it, sorted; empty when the database holds nothing but the store's own. An entry of the
// store's that is missing is not counted: the store creates it.
std::vector<std::string> ExtraSchemaEntries(const std::vector<SchemaEntry>& found,
                                            const std::vector<SchemaEntry>& own);

// Opens the wake-up file `file` in the directory open as `dir_fd`, creating it private if
// missing, never through a link (CheckDatabaseFiles checks one already there). (Never do this
// to the database: a close() of any descriptor of a file drops every POSIX lock this process
// holds on it, the locks of this process's other SQLite connections included.)
bool OpenWakeFile(int dir_fd, const std::string& file, int* fd_out, std::string* error);

}  // namespace zotmq

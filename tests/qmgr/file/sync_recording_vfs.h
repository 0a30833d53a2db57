// A SQLite VFS of the tests' own that wraps the process's default VFS, forwards every call to it
// and records, per file, what was written and whether it was synced since: durability made
// observable. A process kill cannot show a commit that skipped its sync (the page cache
// survives), a record of the syncs can.
//
// Install() registers it as the default VFS, once per process; it must run before the store
// opens the database it is to watch (a connection keeps the VFS it was opened with). The
// library is shared by the test and the store, so registering here reaches the store's opens.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace synctest {

// What happened to one file (by the path SQLite opened it with) since the last Clear().
struct FileRecord {
    uint64_t writes = 0;    // xWrite and xTruncate calls
    uint64_t syncs = 0;     // xSync calls that succeeded
    bool unsynced = false;  // written or truncated after its last successful sync
};

class SyncRecordingVfs {
public:
    // The process's instance, registered as the default VFS on first use.
    static SyncRecordingVfs& Install() {
        static SyncRecordingVfs* vfs = [] {
            auto* v = new SyncRecordingVfs;  // never freed: open files keep pointing at it
            v->Register();
            return v;
        }();
        return *vfs;
    }

    FileRecord For(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = files_.find(path);
        return it == files_.end() ? FileRecord{} : it->second;
    }

    // Forgets what was recorded, unsynced state included: the next record starts clean.
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        files_.clear();
    }

private:
    struct File {
        sqlite3_file base;    // first, as SQLite requires: its pMethods are ours
        sqlite3_file* real;   // the parent's file, in the same allocation after this struct
        std::string* path;    // null for files without a name (temporary ones)
    };

    static SyncRecordingVfs* Self(sqlite3_vfs* vfs) { return static_cast<SyncRecordingVfs*>(vfs->pAppData); }
    static sqlite3_vfs* Parent(sqlite3_vfs* vfs) { return Self(vfs)->parent_; }
    static File* Cast(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* Real(sqlite3_file* f) { return Cast(f)->real; }

    void Note(const File* f, bool wrote, bool synced) {
        if (f->path == nullptr) return;
        std::lock_guard<std::mutex> lock(mu_);
        FileRecord& r = files_[*f->path];
        if (wrote) {
            ++r.writes;
            r.unsynced = true;
        }
        if (synced) {
            ++r.syncs;
            r.unsynced = false;
        }
    }

    void Register() {
        parent_ = sqlite3_vfs_find(nullptr);
        vfs_ = *parent_;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + parent_->szOsFile;
        vfs_.zName = "zot-sync-recording";
        vfs_.pNext = nullptr;
        vfs_.pAppData = this;
        vfs_.xOpen = &Open;
        // Every other VFS method of the parent is used as it is; they take the VFS pointer only
        // to reach its own data, so give them the parent's.
        vfs_.xDelete = [](sqlite3_vfs* v, const char* n, int d) { return Parent(v)->xDelete(Parent(v), n, d); };
        vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) { return Parent(v)->xAccess(Parent(v), n, f, o); };
        vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int l, char* o) {
            return Parent(v)->xFullPathname(Parent(v), n, l, o);
        };
        vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) { return Parent(v)->xDlOpen(Parent(v), n); };
        vfs_.xDlError = [](sqlite3_vfs* v, int l, char* o) { Parent(v)->xDlError(Parent(v), l, o); };
        vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* s) { return Parent(v)->xDlSym(Parent(v), h, s); };
        vfs_.xDlClose = [](sqlite3_vfs* v, void* h) { Parent(v)->xDlClose(Parent(v), h); };
        vfs_.xRandomness = [](sqlite3_vfs* v, int l, char* o) { return Parent(v)->xRandomness(Parent(v), l, o); };
        vfs_.xSleep = [](sqlite3_vfs* v, int us) { return Parent(v)->xSleep(Parent(v), us); };
        vfs_.xCurrentTime = [](sqlite3_vfs* v, double* t) { return Parent(v)->xCurrentTime(Parent(v), t); };
        vfs_.xGetLastError = [](sqlite3_vfs* v, int l, char* o) { return Parent(v)->xGetLastError(Parent(v), l, o); };
        vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* t) {
            return Parent(v)->xCurrentTimeInt64(Parent(v), t);
        };
        vfs_.xSetSystemCall = [](sqlite3_vfs* v, const char* n, sqlite3_syscall_ptr p) {
            return Parent(v)->xSetSystemCall(Parent(v), n, p);
        };
        vfs_.xGetSystemCall = [](sqlite3_vfs* v, const char* n) { return Parent(v)->xGetSystemCall(Parent(v), n); };
        vfs_.xNextSystemCall = [](sqlite3_vfs* v, const char* n) { return Parent(v)->xNextSystemCall(Parent(v), n); };
        sqlite3_vfs_register(&vfs_, 1);
    }

    static int Open(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        File* f = Cast(file);
        f->base.pMethods = nullptr;  // until the parent's open succeeded, SQLite must not close it
        f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
        f->path = nullptr;
        const int rc = Parent(v)->xOpen(Parent(v), name, f->real, flags, out_flags);
        if (rc != SQLITE_OK) {
            if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
            return rc;
        }
        if (name != nullptr) f->path = new std::string(name);
        f->base.pMethods = &kMethods;
        return SQLITE_OK;
    }

    static int Close(sqlite3_file* file) {
        File* f = Cast(file);
        const int rc = f->real->pMethods->xClose(f->real);
        delete f->path;
        f->path = nullptr;
        return rc;
    }
    static int Write(sqlite3_file* file, const void* p, int n, sqlite3_int64 at) {
        const int rc = Real(file)->pMethods->xWrite(Real(file), p, n, at);
        Install().Note(Cast(file), true, false);
        return rc;
    }
    static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
        const int rc = Real(file)->pMethods->xTruncate(Real(file), size);
        Install().Note(Cast(file), true, false);
        return rc;
    }
    static int Sync(sqlite3_file* file, int flags) {
        const int rc = Real(file)->pMethods->xSync(Real(file), flags);
        if (rc == SQLITE_OK) Install().Note(Cast(file), false, true);
        return rc;
    }

    static constexpr sqlite3_io_methods kMethods = {
        3,
        &Close,
        [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return Real(f)->pMethods->xRead(Real(f), p, n, at); },
        &Write,
        &Truncate,
        &Sync,
        [](sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); },
        [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); },
        [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); },
        [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); },
        [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
        [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); },
        [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
        [](sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); },
        [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return Real(f)->pMethods->xFetch(Real(f), at, n, out); },
        [](sqlite3_file* f, sqlite3_int64 at, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), at, p); },
    };

    sqlite3_vfs* parent_ = nullptr;
    sqlite3_vfs vfs_{};
    std::mutex mu_;
    std::map<std::string, FileRecord> files_;  // guarded by mu_
};

}  // namespace synctest

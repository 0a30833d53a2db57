#include "qmgr/stores/data_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

#include "qmgr/redact.h"

namespace zotmq {

std::string FileStoreDbName(const std::string& qmgr) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (qmgr.empty()) {
        out = "%";
    }
    for (size_t i = 0; i < qmgr.size(); ++i) {
        // Unsigned, or a byte above 0x7F could turn negative and index kHex out of bounds; 0xE9
        // becomes "%E9".
        const unsigned char c = static_cast<unsigned char>(qmgr[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out += kFileStoreSuffix;
    // Leave room for "-wal", "-shm" and ".wake" within NAME_MAX.
    if (out.size() > 200 || out == "." || out == ".." || out.find('/') != std::string::npos ||
        out.front() == '.') {
        return {};
    }
    return out;
}

bool ListFileStores(const std::string& dir, std::vector<std::string>* names, std::string* error) {
    names->clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) return true;
        *error = "cannot read the data directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string suffix = kFileStoreSuffix;
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    while (const dirent* e = readdir(d)) {
        const std::string file = e->d_name;
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string encoded = file.substr(0, file.size() - suffix.size());
        std::string name;
        bool ok = encoded != "%";
        for (size_t i = 0; ok && i < encoded.size(); ++i) {
            if (encoded[i] != '%') {
                name.push_back(encoded[i]);
                continue;
            }
            // Both digits must be present: in "a%2Fb" the '%' at 1 needs 3 < 5, and 2 * 16 + 15
            // gives '/'. Lowercase digits fail here; "%41" decodes to "A" but fails the
            // re-encoding test below.
            ok = i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0;
            if (ok) name.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
            i += 2;
        }
        // Only the names this directory's encoding makes (a stray file is not a store).
        if (ok && FileStoreDbName(name) == file) names->push_back(name);
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

bool MakeDirs(const std::string& path, std::string* error) {
    std::string prefix;
    size_t pos = 0;
    // "/a/b" yields "", "/a" and "/a/b"; the empty prefix before a leading slash is skipped.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        prefix = path.substr(0, next);
        pos = next + 1;
        if (prefix.empty()) continue;
        // EEXIST covers directories already there and ones another process makes at the same
        // moment; their modes stay as they are.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create the data directory " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat sb{};
    // EEXIST is also the answer for a plain file, so the final path is checked here. stat follows
    // links, leaving the decision about them to CheckDataDirSafe.
    if (stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        *error = "the data directory " + path + " is not a directory";
        return false;
    }
    return true;
}

namespace {

// Why a directory (or, with `file`, a store file) that `st` describes is not safe, or null.
const char* Unsafe(const struct stat& st, bool file) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
        return file ? "it is not a regular file" : "it is not a directory";
    }
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users may write to it";
    return nullptr;
}

// Whether someone other than the user and root may replace an entry of the directory `st`
// describes.
bool OthersMayChange(const struct stat& st) {
    if (st.st_uid != geteuid() && st.st_uid != 0) return true;
    if ((st.st_mode & S_ISVTX) != 0) return false;  // only an entry's owner may rename it
    if ((st.st_mode & S_IWOTH) != 0) return true;
    return (st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid();
}

}  // namespace

namespace {

// Opens the directory `path` (resolved by realpath into *real) by walking its components from
// the root without following a link, each checked as it is opened: null `why` and a descriptor,
// or -1 and why not.
int OpenEveryDirectoryOnTheWay(const std::string& path, std::string* real, std::string* why) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        *why = "cannot resolve " + path + ": " + std::strerror(errno);
        return -1;
    }
    *real = resolved;
    std::free(resolved);
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string so_far = "/";
    for (size_t at = 1; fd >= 0; ) {
        struct stat st{};
        if (fstat(fd, &st) != 0 || OthersMayChange(st)) {
            close(fd);
            *why = so_far + " may be changed by other users";
            return -1;
        }
        if (at >= real->size()) return fd;
        size_t next = real->find('/', at);
        if (next == std::string::npos) next = real->size();
        const std::string part = real->substr(at, next - at);
        const int child = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        so_far = real->substr(0, next);
        fd = child;
        at = next + 1;
    }
    // A component that realpath saw as a directory is not one now.
    *why = "cannot open " + so_far + ": " + std::strerror(errno);
    return -1;
}

}  // namespace

namespace {

// OpenDataDir of `path`, named `given` in errors. `follow`: a link of the user's own at the end
// of `path`, in a parent no one else may write to, is resolved and its target opened instead.
int OpenDataDirAt(const std::string& given, const std::string& path_given, bool follow,
                  std::string* real_path, std::string* error) {
    std::string path = path_given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    auto fail = [&](const std::string& why) {
        *error = "refusing the data directory " + given + ": " + why;
        return -1;
    };
    if (base.empty() || base == "." || base == "..") return fail("it names no directory entry");
    std::string real_parent;
    std::string why_not;
    const int pfd = OpenEveryDirectoryOnTheWay(parent, &real_parent, &why_not);
    if (pfd < 0) return fail(why_not);
    const int dfd = openat(pfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int open_errno = errno;
    struct stat ds{};
    struct stat ps{};
    if (dfd < 0) {
        // Say what stands there (a link, a file) rather than how the open failed.
        const bool there = fstatat(pfd, base.c_str(), &ds, AT_SYMLINK_NOFOLLOW) == 0;
        const bool private_parent =
            fstat(pfd, &ps) == 0 && (ps.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        close(pfd);
        if (follow && there && S_ISLNK(ds.st_mode) && ds.st_uid == geteuid() && private_parent) {
            // The user's own link, where no one else can have put or change it.
            char* target = realpath(path.c_str(), nullptr);
            if (target == nullptr) {
                *error = "cannot resolve the data directory " + given + ": " + std::strerror(errno);
                return -1;
            }
            const std::string resolved = target;
            std::free(target);
            return OpenDataDirAt(given, resolved, false, real_path, error);
        }
        if (const char* why = there ? Unsafe(ds, false) : nullptr) return fail(why);
        *error = "cannot open the data directory " + given + ": " + std::strerror(open_errno);
        return -1;
    }
    close(pfd);
    const char* why = fstat(dfd, &ds) != 0 ? std::strerror(errno) : Unsafe(ds, false);
    if (why != nullptr) {
        close(dfd);
        return fail(why);
    }
    *real_path = (real_parent == "/" ? "" : real_parent) + "/" + base;
    return dfd;
}

}  // namespace

int OpenDataDir(const std::string& given, std::string* real_path, std::string* error) {
    return OpenDataDirAt(given, given, true, real_path, error);
}

bool CheckDatabaseFiles(int dir_fd, const std::string& name, std::string* error) {
    for (const char* suffix : {"", "-wal", "-shm", kFileStoreWakeSuffix}) {
        const std::string file = name + suffix;
        struct stat st{};
        if (fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            *error = "cannot check the store file " + EscapeName(file) + ": " + std::strerror(errno);
            return false;
        }
        if (const char* why = Unsafe(st, true)) {
            *error = "refusing the store file " + EscapeName(file) + ": " + why;
            return false;
        }
    }
    return true;
}

bool MakeDatabaseFilesPrivate(int dir_fd, const std::string& name, std::string* error) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = name + suffix;
        // AT_SYMLINK_NOFOLLOW: a link is refused (EOPNOTSUPP), never the file it leads to.
        if (fchmodat(dir_fd, file.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
            *error = "cannot make the store file " + EscapeName(file) + " private: " +
                     std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool SchemaEntry::operator<(const SchemaEntry& o) const {
    return std::tie(type, name, table) < std::tie(o.type, o.name, o.table);
}

std::vector<std::string> ExtraSchemaEntries(const std::vector<SchemaEntry>& found,
                                            const std::vector<SchemaEntry>& own) {
    const std::set<SchemaEntry> ours(own.begin(), own.end());
    std::set<std::string> extra;
    for (const SchemaEntry& e : found) {
        if (ours.count(e) != 0) continue;
        std::string shown = e.type + " " + EscapeName(e.name);
        // Named like one of ours but on another table: say which.
        const bool same_name = std::any_of(ours.begin(), ours.end(), [&](const SchemaEntry& o) {
            return o.type == e.type && o.name == e.name;
        });
        if (same_name) shown += " on " + EscapeName(e.table);
        extra.insert(std::move(shown));
    }
    return {extra.begin(), extra.end()};
}

bool OpenWakeFile(int dir_fd, const std::string& file, int* fd_out, std::string* error) {
    const int fd = openat(dir_fd, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open the store file " + EscapeName(file) + ": " + std::strerror(errno);
        return false;
    }
    *fd_out = fd;
    return true;
}

}  // namespace zotmq

/*
 * Stores received messages, each as its own file in a directory or one after another on standard
 * output. MessageSink::Open comes first; it settles the target, separator and escaping that later
 * writes rely on. WriteHandler then passes each message to MessageWriter::Write, with WriteContext
 * holding the count, the first error and whether to list paths. For files the order is temporary
 * file, fsync, link, directory sync, and success is reported only after the last.
 */
#include "tools/zotcom/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ZOTComServices.h"
#include "tools/zotcom/host.h"

namespace zotcom {
namespace {

// write may take fewer bytes than asked, so the rest is offered again: if 4 of 10 bytes go out,
// the next call starts at byte 4 with 6 left. A call interrupted by a signal is repeated.
bool WriteAll(int fd, const char* data, long length) {
    while (length > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= n;
    }
    return true;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool ParseSeparator(const std::string& text, std::string* out, std::string* error) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        // A backslash at the very end yields a NUL byte here, which is not the digit '0', so it
        // reaches the default case and is refused.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (next) {
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case '0': out->push_back('\0'); break;
            case '\\': out->push_back('\\'); break;
            default:
                *error = "--separator: only \\n, \\t, \\0 and \\\\ may follow a backslash";
                return false;
        }
        ++i;
    }
    return true;
}

std::string EscapeForTerminal(const char* data, long length) {
    std::string shown;
    shown.reserve(static_cast<size_t>(length));
    char hex[8];
    for (long i = 0; i < length; ++i) {
        // Unsigned, because as a negative signed char any byte from 0x80 up would pass the c <
        // 0x20 test and UTF-8 letters would be escaped.
        const auto c = static_cast<unsigned char>(data[i]);
        // C1 controls (U+0080..U+009F) arrive as 0xC2 0x80..0x9F in UTF-8.
        const bool c1_utf8 = c == 0xC2 && i + 1 < length &&
                             static_cast<unsigned char>(data[i + 1]) >= 0x80 &&
                             static_cast<unsigned char>(data[i + 1]) <= 0x9F;
        if (c1_utf8) {
            // Two bytes become one escape: 0xC2 0x9B is shown as \x9B, and the extra step skips
            // the second byte.
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(data[i + 1]));
            shown += hex;
            ++i;
        } else if (c == '\\') {
            shown += "\\\\";
        } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        } else {
            shown.push_back(static_cast<char>(c));
        }
    }
    return shown;
}

bool MessageWriter::Open(const std::string& dir, std::string* error, const StdoutStyle& style) {
    dir_ = dir;
    separator_ = style.separator;
    escape_ = dir_.empty() && !style.raw && isatty(OutFd()) != 0;
    if (dir_.empty()) return true;
    if (mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = Errno("cannot make directory " + Shown(dir_));
        return false;
    }
    // EEXIST is also the answer when the path is a plain file, so what stands there is checked
    // before it is accepted.
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = Shown(dir_) + " is not a directory";
        return false;
    }
    return true;
}

// The directory's entries on disk, so that a file linked into it survives a crash.
static bool SyncDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    // close stands first in the test so that the descriptor is released even when fsync failed.
    return close(fd) == 0 && ok;
}

bool MessageWriter::Write(const char* data, long length, std::string* name, std::string* error) {
    if (dir_.empty()) {
        std::string shown;
        if (escape_) {
            shown = EscapeForTerminal(data, length);
            // data now points into shown, which is why shown is declared outside this block: it
            // must live until the write is done.
            data = shown.data();
            length = static_cast<long>(shown.size());
        }
        if (!WriteAll(OutFd(), data, length) ||
            !WriteAll(OutFd(), separator_.data(), static_cast<long>(separator_.size()))) {
            *error = Errno("cannot write to standard output");
            return false;
        }
        ++written_;
        name->clear();
        return true;
    }
    // Written under a temporary name and linked into place, so that a reader never sees a
    // half-written message and an existing file is never replaced.
    std::string temp = dir_ + "/.msg-XXXXXX";
    // mkstemp fills in the X's in temp itself. The file is made in the target directory because
    // link cannot cross file systems.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        *error = Errno("cannot create a file in " + Shown(dir_));
        return false;
    }
    // On disk before it is linked into place, and the link on disk before Write returns: the
    // receiving commands let the message leave its queue once it is written.
    bool ok = WriteAll(fd, data, length) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        *error = Errno("cannot write " + Shown(temp));
        unlink(temp.c_str());
        return false;
    }
    // mkstemp makes the file private; a received message gets the usual mode.
    mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives the
    // file mode 0644.
    umask(mask);
    (void)chmod(temp.c_str(), 0666 & ~mask);
    // link fails with EEXIST where rename would replace the file, so a taken number just moves the
    // search on. With msg-000001 and msg-000002 present, the first message becomes msg-000003 and
    // next_ is left at 4.
    for (;; ++next_) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "msg-%06d", next_);
        std::string final_name = dir_ + "/" + leaf;
        if (link(temp.c_str(), final_name.c_str()) == 0) {
            unlink(temp.c_str());
            // The message already stands under final_name here, so a failed sync leaves it there
            // and the error says where.
            if (!SyncDirectory(dir_)) {
                *error = Errno("cannot sync " + dir_) + " (message in " + final_name + ")";
                return false;
            }
            *name = final_name;
            ++next_;
            ++written_;
            return true;
        }
        if (errno != EEXIST) {
            *error = Errno("cannot create " + Shown(final_name)) + " (message kept in " + Shown(temp) + ")";
            return false;
        }
    }
}

void WriteHandler(ZOTComByteMessage& message, void* context) {
    auto* ctx = static_cast<WriteContext*>(context);
    // Counted before the failure test, so processed includes messages that were not written.
    ++ctx->processed;
    if (ctx->failed) return;  // the first write error is the one reported
    std::string name;
    if (!ctx->writer->Write(message.Data(), message.Length(), &name, &ctx->error)) {
        ctx->failed = true;
        return;
    }
    if (ctx->list_names) {
        std::fprintf(Out(), "%s\n", name.c_str());
        std::fflush(Out());
    }
}

bool MessageSink::Open(const std::string& dir, const StdoutStyle& style) {
    std::string error;
    if (!writer.Open(dir, &error, style)) {
        Fail(error);
        return false;
    }
    ctx.list_names = !dir.empty();
    return true;
}

}  // namespace zotcom

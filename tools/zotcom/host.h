// What zotcom does as a framework: load the driver module, make connections through its
// get_connexion entry, and report what went wrong in one line.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ZOTComServices.h"

namespace zotcom {

// The driver module, loaded with dlopen and never unloaded: threads of the driver may still be
// ending when a connection object has been destroyed, and unloading under them would be fatal.
class Module {
public:
    // `path` empty: the module beside the program (its own directory, then ../lib).
    // False with *error ("cannot load module ...: <dlerror>") on failure.
    bool Load(const std::string& path, std::string* error);

    // A new connection object, owned by the caller (destroyed through its virtual destructor);
    // null when the module could not allocate one.
    ZOTComConnexion* NewConnexion() const;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    void* entry_ = nullptr;
};

struct ConnexionDeleter {
    void operator()(ZOTComConnexion* c) const { delete c; }
};
using ConnexionPtr = std::unique_ptr<ZOTComConnexion, ConnexionDeleter>;

// The settings every subcommand shares.
struct Common {
    std::string module;
    std::string qm;       // empty: the driver's default
    bool verbose = false;
    bool strict_host = false;  // refuse host names a MsgId cannot hold whole
};

// The bytes of a host name the MsgId that addresses it holds.
inline constexpr size_t kMsgIdBytes = 24;

// A message is addressed by the first 24 bytes of the host's name: a longer name would collide
// with every other name that begins with the same 24 bytes. Warns of that on standard error,
// or with `strict` refuses it (prints the error and returns false). `role` says whose name it
// is ("--to", "this host's name (ZOTCOM_HOSTNAME)").
bool CheckHostName(const std::string& host, const std::string& role, bool strict);

// zotcom's own standard output. The driver writes a few lines of its own to standard output;
// SeparateOutput (first thing in main) moves them to standard error, so that what zotcom
// prints there (payloads, the table) stays clean for pipes and files.
void SeparateOutput();
int OutFd();
std::FILE* Out();


// A name (queue, queue manager, host, file, MQSERVER) as every line of zotcom shows it, by the
// queue manager's own rule: printable ASCII as it is, a backslash as \\, every other byte as
// \xHH, so that a name cannot steer the terminal or pass for another. At most `limit` bytes of
// `text` are shown.
std::string Shown(std::string_view text, size_t limit = std::string_view::npos);

// The queue manager as the user should read it in a message (Shown, MQSERVER without its
// password).
std::string QmLabel(const std::string& qm);
// What to run to create queue manager `qm` (empty: the default one): "create it with: zotcom
// --qm NAME qm create". The queue manager's own line says only that it was never created.
std::string CreateHint(const std::string& qm);

// Prints "zotcom: <text>" on standard error, as one line: control bytes still in it (a
// server's reason, say) are shown as \xHH too; letters of other scripts are left alone.
void Fail(const std::string& text);

// While a connect runs on this thread, libmqm's own lines (zotcom's diagnostic sink gets them)
// are kept aside: why a connect failed belongs in zotcom's one line about that failure rather
// than in a line before it. At all other times, and from other threads, they go to standard
// error as they come. One at a time.
class ConnectDiagnostics {
public:
    ConnectDiagnostics();
    ~ConnectDiagnostics();  // as Release(true)
    // Ends the collecting. With `pass_on` (the connect succeeded) the lines go to standard error
    // now and none is returned; otherwise they are returned, without "libmqm: ".
    std::vector<std::string> Release(bool pass_on);

    ConnectDiagnostics(const ConnectDiagnostics&) = delete;
    ConnectDiagnostics& operator=(const ConnectDiagnostics&) = delete;
};

// What to add to "cannot connect to queue manager QM: MQCONN reason R" (": <cause>", or ""):
// what is wrong with MQSERVER, a remote server's own reason, the library's lines caught during
// the connect, or the name's fault.
std::string ConnectCause(const std::string& qm, long reason, const std::vector<std::string>& library);

// Makes and connects a connection: on failure prints the error line and returns null, with
// *exit_code set (kExitModule when no object could be made, kExitConnect when refused).
ConnexionPtr OpenConnexion(const Module& module, const Common& common,
                           ZOTComMessageFactory* factory, int* exit_code);

// ": MQPUT reason 2053 (MQRC_Q_FULL)" for the first failure traced after `mark`, else "".
std::string ReasonSuffix(uint64_t mark, long ignore = -1);

}  // namespace zotcom

// A thin owner of one libpq connection for the PostgreSQL store: bound parameters, binary
// results, lazily prepared statements, and one place that decides when the link is lost.
//
// Only hosts and ports come from us; database, user, password, TLS and the rest come from
// libpq's own settings (PGDATABASE, PGUSER, PGPASSFILE, PGSERVICE, PGSSLMODE, ...). We never
// build a connection string, so nothing from outside is parsed as one (a list of servers
// becomes libpq's comma-separated host and port keywords, from addresses whose hosts hold no
// comma); error texts pass through Scrub before anyone sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qmgr/names.h"

struct pg_conn;
struct pg_result;

namespace zotmq::pg {

// Values bound to $1, $2, ... in order. Numbers travel as text (the SQL casts them),
// byte strings as binary, so no value is ever part of the statement's text.
class Params {
public:
    Params& Int(int64_t v);
    Params& Text(std::string_view v);
    Params& Bytes(const void* data, size_t size);
    Params& Bytes(std::string_view v) { return Bytes(v.data(), v.size()); }
    Params& Null();

    int Count() const { return static_cast<int>(values_.size()); }
    // Valid until the next change.
    std::vector<const char*> Values() const;
    const int* Lengths() const { return lengths_.data(); }
    const int* Formats() const { return formats_.data(); }

private:
    std::vector<std::string> values_;
    std::vector<bool> null_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// A result in binary format. Integers are decoded from network order whatever their width.
class Result {
public:
    Result() = default;
    explicit Result(pg_result* r) : r_(r) {}
    Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Result& operator=(Result&& o) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result();

    int Rows() const;
    bool IsNull(int row, int col) const;
    int64_t Int(int row, int col) const;
    std::string Bytes(int row, int col) const;
    std::string_view View(int row, int col) const;

private:
    pg_result* r_ = nullptr;
};

enum class ExecStatus { Ok, Failed, Lost };

// One statement of a pipeline: bound parameters, prepared once per connection when `name` is
// set; `sync` ends the implicit transaction after it (a statement outside BEGIN ... COMMIT
// commits there). `out`, when set, receives the statement's result.
struct Step {
    const char* name = nullptr;
    const char* sql = nullptr;
    const Params* params = nullptr;
    Result* out = nullptr;
    bool sync = false;
};

class Conn {
public:
    // Connects to host:port. On failure returns null, *error says why and *lost tells a server
    // that could not be reached (or is starting or stopping) from one that refused us; *denied
    // (when asked) tells a refusal of our user or password from any other.
    static std::unique_ptr<Conn> Open(const std::string& host, int port, int connect_timeout_s,
                                      std::string* error, bool* lost, bool* denied = nullptr);
    // The same over a list of servers, tried in order: the connection goes to the first that
    // accepts writes (a standby, or a server still starting, is passed over). `connect_timeout_s`
    // applies to each server. *unreached (when asked) tells that no server answered at all.
    static std::unique_ptr<Conn> Open(const std::vector<NetAddress>& servers, int connect_timeout_s,
                                      std::string* error, bool* lost, bool* denied = nullptr,
                                      bool* unreached = nullptr);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // A statement without parameters (BEGIN, COMMIT, LISTEN ...).
    ExecStatus Simple(const char* sql);
    // A statement with bound parameters; `name` non-null: prepared once per connection.
    ExecStatus Exec(const char* name, const char* sql, const Params& params, Result* out);
    // Sends every step at once and reads their results: one round trip for all of them (libpq's
    // pipeline mode). The server runs them in order; after a step fails, the rest up to its
    // sync are skipped and only later syncs' steps run. Returns the first failure (error()
    // and sqlstate() are its), or Ok.
    ExecStatus Pipeline(const std::vector<Step>& steps);

    bool lost() const { return lost_; }
    const std::string& error() const { return error_; }
    std::string sqlstate() const { return sqlstate_; }
    int socket() const;
    int backend_pid() const { return backend_pid_; }
    // The server of the list that this connection reached.
    NetAddress server() const;
    // Reads what the server sent; false when the link is gone.
    bool ConsumeInput();
    // Takes the next notification already received: false when there is none.
    bool NextNotification(std::string* channel, std::string* payload);

private:
    struct Expect;
    struct FirstFailure;

    explicit Conn(pg_conn* c);
    ExecStatus Check(pg_result* r, Result* out);
    // Pipeline's two halves: sends every step, noting what to read back (false when the
    // connection would not take them); reads one expected result (false when the link broke).
    bool SendSteps(const std::vector<Step>& steps, std::vector<Expect>* expect);
    bool ReadExpected(const Expect& e, FirstFailure* first);

    pg_conn* c_;
    int backend_pid_ = 0;
    bool lost_ = false;
    std::string error_;
    std::string sqlstate_;
    std::unordered_set<std::string> prepared_;
};

// Takes the passwords out of a text meant for a log (RedactSecrets): libpq puts none into its
// own messages, but a server echoes what it was given, such as a connection string that
// PGDATABASE holds as the name of a database that does not exist.
std::string Scrub(std::string text);

}  // namespace zotmq::pg

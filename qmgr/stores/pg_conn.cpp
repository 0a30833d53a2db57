#include "qmgr/stores/pg_conn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>

#include "qmgr/redact.h"

namespace zotmq::pg {

Params& Params::Int(int64_t v) {
    values_.push_back(std::to_string(v));
    null_.push_back(false);
    lengths_.push_back(0);
    formats_.push_back(0);
    return *this;
}

Params& Params::Text(std::string_view v) {
    values_.emplace_back(v);
    null_.push_back(false);
    lengths_.push_back(0);
    formats_.push_back(0);
    return *this;
}

Params& Params::Bytes(const void* data, size_t size) {
    values_.emplace_back(static_cast<const char*>(data), size);
    null_.push_back(false);
    lengths_.push_back(static_cast<int>(size));
    formats_.push_back(1);
    return *this;
}

Params& Params::Null() {
    values_.emplace_back();
    null_.push_back(true);
    lengths_.push_back(0);
    formats_.push_back(0);
    return *this;
}

std::vector<const char*> Params::Values() const {
    std::vector<const char*> v;
    v.reserve(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) v.push_back(null_[i] ? nullptr : values_[i].c_str());
    return v;
}

Result& Result::operator=(Result&& o) noexcept {
    if (this != &o) {
        if (r_ != nullptr) PQclear(r_);
        r_ = o.r_;
        o.r_ = nullptr;
    }
    return *this;
}

Result::~Result() {
    if (r_ != nullptr) PQclear(r_);
}

int Result::Rows() const { return r_ == nullptr ? 0 : PQntuples(r_); }

bool Result::IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

int64_t Result::Int(int row, int col) const {
    if (IsNull(row, col)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
    int len = PQgetlength(r_, row, col);
    if (len != 2 && len != 4 && len != 8) return 0;
    uint64_t v = 0;
    for (int i = 0; i < len; ++i) v = (v << 8) | p[i];
    // Sign-extend from the value's own width.
    int shift = 64 - 8 * len;
    return static_cast<int64_t>(v << shift) >> shift;
}

std::string Result::Bytes(int row, int col) const { return std::string(View(row, col)); }

std::string_view Result::View(int row, int col) const {
    if (IsNull(row, col)) return {};
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}

namespace {

// SQLSTATEs that mean the server went away under us rather than refusing a statement:
// class 08 (connection exception) and the operator-intervention shutdowns.
bool IsLostState(const std::string& s) {
    return s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03";
}

std::string FirstLine(const char* msg) {
    std::string s = msg == nullptr ? "" : msg;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    for (auto& ch : s) {
        if (ch == '\n') ch = ' ';
    }
    return Scrub(std::move(s));
}

// The server (or libpq, for want of a password) refused who we are rather than failing: the
// server's texts for SQLSTATE 28P01 (invalid password), 28000 (an authorization the server
// will not grant: NOLOGIN, pg_hba.conf, a role that does not exist) and 42501 on connect (no
// CONNECT privilege). libpq keeps the SQLSTATE of a failed connection to itself, so its message
// is all there is; a server that speaks another language is reported as refusing.
bool IsAuthorizationFailure(PGconn* c, const std::string& msg) {
    if (PQconnectionNeedsPassword(c)) return true;
    const size_t fatal = msg.find("FATAL:");
    if (fatal == std::string::npos) return false;
    // The reason proper, so that a database name echoed in it is not read as one.
    std::string_view reason = std::string_view(msg).substr(fatal + 6);
    while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
    auto starts = [&](std::string_view p) { return reason.substr(0, p.size()) == p; };
    if (starts("no pg_hba.conf entry") || starts("pg_hba.conf rejects connection") ||
        starts("permission denied for database")) {
        return true;
    }
    if (starts("role \"")) {
        return reason.find("\" is not permitted to log in") != std::string_view::npos ||
               reason.find("\" does not exist") != std::string_view::npos;
    }
    // "password authentication failed for user", "Ident authentication failed ...", ...
    const size_t word_end = reason.find(' ');
    return word_end != std::string_view::npos &&
           reason.substr(word_end, 31) == " authentication failed for user";
}

// Whether any server of a failed connect answered: it refused us, is starting or stopping, or
// is a standby (libpq's texts for target_session_attrs), rather than being out of reach.
bool SomeServerAnswered(const std::string& msg) {
    for (const char* sign : {"FATAL", "read-only", "hot standby", "the database system is"}) {
        if (msg.find(sign) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string Scrub(std::string text) { return RedactSecrets(text); }

std::unique_ptr<Conn> Conn::Open(const std::string& host, int port, int connect_timeout_s,
                                 std::string* error, bool* lost, bool* denied) {
    return Open(std::vector<NetAddress>{NetAddress{host, port}}, connect_timeout_s, error, lost,
                denied);
}

std::unique_ptr<Conn> Conn::Open(const std::vector<NetAddress>& servers, int connect_timeout_s,
                                 std::string* error, bool* lost, bool* denied, bool* unreached) {
    *lost = false;
    if (denied != nullptr) *denied = false;
    if (unreached != nullptr) *unreached = false;
    if (servers.empty()) {
        *error = "no server address";
        return nullptr;
    }
    // libpq's lists: hosts and ports, comma-separated, in the same order.
    std::string host_text;
    std::string port_text;
    std::string where;
    for (const NetAddress& s : servers) {
        if (s.host.find(',') != std::string::npos) {
            *error = "invalid server address";
            return nullptr;
        }
        const char* sep = host_text.empty() ? "" : ",";
        host_text += sep + s.host;
        port_text += sep + std::to_string(s.port);
        where += sep + s.host + "(" + std::to_string(s.port) + ")";
    }
    std::string timeout_text = std::to_string(connect_timeout_s);
    std::vector<const char*> keys;
    std::vector<const char*> vals;
    auto add = [&](const char* k, const char* v) {
        keys.push_back(k);
        vals.push_back(v);
    };
    add("host", host_text.c_str());
    add("port", port_text.c_str());
    add("fallback_application_name", "zotmq");
    // Queues are written on every get: a standby (or a former primary that came back as one)
    // is passed over for the next address.
    add("target_session_attrs", "read-write");
    // A lost peer must show up as an error, not as a wait that never ends: keepalives notice
    // a silent network during a wait, the user timeout a send that is never acknowledged.
    add("keepalives", "1");
    add("keepalives_idle", "10");
    add("keepalives_interval", "3");
    add("keepalives_count", "3");
    add("tcp_user_timeout", "20000");
    if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) add("connect_timeout", timeout_text.c_str());
    keys.push_back(nullptr);
    vals.push_back(nullptr);

    // expand_dbname = 0: no value is ever read as a connection string.
    PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
    if (c == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    if (PQstatus(c) != CONNECTION_OK) {
        std::string msg = FirstLine(PQerrorMessage(c));
        // A server that answered and refused (authentication, unknown database) is not a lost
        // link; one that is starting or shutting down is as good as unreachable, and so is a
        // standby, which takes no writes.
        const bool not_authorized = IsAuthorizationFailure(c, msg);
        bool refused = not_authorized || (msg.find("FATAL") != std::string::npos &&
                                          msg.find("the database system is") == std::string::npos);
        *lost = !refused;
        if (denied != nullptr) *denied = not_authorized;
        if (unreached != nullptr) *unreached = !refused && !SomeServerAnswered(msg);
        *error = servers.size() == 1
                     ? "cannot connect to the PostgreSQL server at " + servers[0].host + " port " +
                           port_text + ": " + msg
                     : "cannot connect to a PostgreSQL server that accepts writes among " + where +
                           ": " + msg;
        PQfinish(c);
        return nullptr;
    }
    // Notices ("relation already exists, skipping", the server's goodbye) are not for the
    // application's stderr; errors reach us through results.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return std::unique_ptr<Conn>(new Conn(c));
}

Conn::Conn(pg_conn* c) : c_(c), backend_pid_(PQbackendPID(c)) {}

Conn::~Conn() { PQfinish(c_); }

int Conn::socket() const { return PQsocket(c_); }

NetAddress Conn::server() const {
    const char* host = PQhost(c_);
    const char* port = PQport(c_);
    return NetAddress{host == nullptr ? "" : host, port == nullptr ? 0 : std::atoi(port)};
}

ExecStatus Conn::Check(pg_result* r, Result* out) {
    ExecStatusType st = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        if (out != nullptr) {
            *out = Result(r);
        } else {
            PQclear(r);
        }
        error_.clear();
        sqlstate_.clear();
        return ExecStatus::Ok;
    }
    const char* state = r == nullptr ? nullptr : PQresultErrorField(r, PG_DIAG_SQLSTATE);
    sqlstate_ = state == nullptr ? "" : state;
    error_ = FirstLine(r != nullptr && PQresultErrorMessage(r)[0] != '\0' ? PQresultErrorMessage(r)
                                                                          : PQerrorMessage(c_));
    if (r != nullptr) PQclear(r);
    if (PQstatus(c_) == CONNECTION_BAD || IsLostState(sqlstate_)) lost_ = true;
    return lost_ ? ExecStatus::Lost : ExecStatus::Failed;
}

ExecStatus Conn::Simple(const char* sql) {
    if (lost_) return ExecStatus::Lost;
    return Check(PQexec(c_, sql), nullptr);
}

ExecStatus Conn::Exec(const char* name, const char* sql, const Params& params, Result* out) {
    if (lost_) return ExecStatus::Lost;
    std::vector<const char*> values = params.Values();
    if (name != nullptr) {
        if (prepared_.count(name) == 0) {
            ExecStatus st = Check(PQprepare(c_, name, sql, 0, nullptr), nullptr);
            if (st != ExecStatus::Ok) return st;
            prepared_.insert(name);
        }
        return Check(PQexecPrepared(c_, name, params.Count(), values.data(), params.Lengths(),
                                    params.Formats(), 1),
                     out);
    }
    return Check(PQexecParams(c_, sql, params.Count(), nullptr, values.data(), params.Lengths(),
                              params.Formats(), 1),
                 out);
}

// What a pipeline reads back, in order: a prepare's result, a statement's, or a sync's.
struct Conn::Expect {
    enum class Kind { Prepare, Statement, Sync } kind;
    const Step* step;  // null for the closing sync
};

// The first step of a pipeline that failed: its status and error are the pipeline's.
struct Conn::FirstFailure {
    ExecStatus status = ExecStatus::Ok;
    std::string error;
    std::string sqlstate;
};

ExecStatus Conn::Pipeline(const std::vector<Step>& steps) {
    if (lost_) return ExecStatus::Lost;
    if (PQenterPipelineMode(c_) != 1) return Check(nullptr, nullptr);
    std::vector<Expect> expect;
    if (!SendSteps(steps, &expect)) {
        // Nothing can be read back from a connection that would not take what we sent.
        ExecStatus st = Check(nullptr, nullptr);
        if (!lost_) PQexitPipelineMode(c_);
        return st;
    }
    FirstFailure first;
    for (const Expect& e : expect) {
        if (!ReadExpected(e, &first)) return ExecStatus::Lost;
    }
    if (PQexitPipelineMode(c_) != 1) {
        lost_ = true;
        error_ = FirstLine(PQerrorMessage(c_));
        return ExecStatus::Lost;
    }
    if (first.status != ExecStatus::Ok) {
        error_ = first.error;
        sqlstate_ = first.sqlstate;
    }
    return first.status;
}

bool Conn::SendSteps(const std::vector<Step>& steps, std::vector<Expect>* expect) {
    std::vector<std::string> preparing;
    bool sent = true;
    for (const Step& st : steps) {
        static const Params kNone;
        const Params& p = st.params != nullptr ? *st.params : kNone;
        std::vector<const char*> values = p.Values();
        if (st.name != nullptr) {
            if (prepared_.count(st.name) == 0 &&
                std::find(preparing.begin(), preparing.end(), st.name) == preparing.end()) {
                sent = sent && PQsendPrepare(c_, st.name, st.sql, 0, nullptr) == 1;
                preparing.emplace_back(st.name);
                expect->push_back({Expect::Kind::Prepare, &st});
            }
            sent = sent && PQsendQueryPrepared(c_, st.name, p.Count(), values.data(), p.Lengths(), p.Formats(), 1) == 1;
        } else {
            sent = sent && PQsendQueryParams(c_, st.sql, p.Count(), nullptr, values.data(), p.Lengths(), p.Formats(),
                                             1) == 1;
        }
        expect->push_back({Expect::Kind::Statement, &st});
        if (st.sync) {
            sent = sent && PQpipelineSync(c_) == 1;
            expect->push_back({Expect::Kind::Sync, &st});
        }
    }
    if (expect->empty() || expect->back().kind != Expect::Kind::Sync) {
        sent = sent && PQpipelineSync(c_) == 1;
        expect->push_back({Expect::Kind::Sync, nullptr});
    }
    return sent;
}

bool Conn::ReadExpected(const Expect& e, FirstFailure* first) {
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) {
        // The connection broke before this result came.
        lost_ = true;
        if (first->status == ExecStatus::Ok) {
            error_ = FirstLine(PQerrorMessage(c_));
            if (error_.empty()) error_ = "the server closed the connection";
        }
        return false;
    }
    const ExecStatusType t = PQresultStatus(r);
    if (e.kind == Expect::Kind::Sync) {
        PQclear(r);
        if (t != PGRES_PIPELINE_SYNC) lost_ = true;
        return !lost_;
    }
    if (t == PGRES_PIPELINE_ABORTED) {
        // Skipped after an earlier step failed: that one is the failure to report.
        PQclear(r);
    } else {
        const ExecStatus st = Check(r, e.kind == Expect::Kind::Statement ? e.step->out : nullptr);
        if (st == ExecStatus::Ok && e.kind == Expect::Kind::Prepare) prepared_.insert(e.step->name);
        if (st != ExecStatus::Ok && first->status == ExecStatus::Ok) {
            *first = FirstFailure{st, error_, sqlstate_};
        }
    }
    // Each statement's results end with a null.
    if (PGresult* end = PQgetResult(c_); end != nullptr) {
        PQclear(end);
        lost_ = true;
    }
    return !lost_;
}

bool Conn::ConsumeInput() {
    if (lost_) return false;
    if (PQconsumeInput(c_) == 0 || PQstatus(c_) == CONNECTION_BAD) {
        lost_ = true;
        error_ = FirstLine(PQerrorMessage(c_));
        if (error_.empty()) error_ = "the server closed the connection";
        return false;
    }
    return true;
}

bool Conn::NextNotification(std::string* channel, std::string* payload) {
    PGnotify* n = PQnotifies(c_);
    if (n == nullptr) return false;
    *channel = n->relname;
    *payload = n->extra;
    PQfreemem(n);
    return true;
}

}  // namespace zotmq::pg

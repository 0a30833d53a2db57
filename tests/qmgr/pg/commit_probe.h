// The synchronous_commit setting each commit of the store ran with, for durability tests.
//
// A test server runs with fsync off, so nothing on disk tells a commit that waited for its WAL
// flush from one that did not; the session's own setting does. This program's definitions of
// libpq's execution calls take precedence over libpq's (the store's code is linked into it),
// forward to libpq, and while a probe is armed ask the session "SHOW synchronous_commit" just
// before each statement that commits: one sent outside a transaction block (it commits by
// itself), or a COMMIT/END inside one (what SET LOCAL changed still holds then). In a pipeline
// (where nothing can be asked between the statements sent) the session is asked as the pipeline
// begins, and each COMMIT sent in it records that answer; a pipeline that changes the setting
// records "(set in a pipeline)" instead.
//
// Include in exactly one source file of a test program.
#pragma once

#include <dlfcn.h>
#include <libpq-fe.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

namespace zotmq::pgtest {

class CommitProbe {
public:
    // Records while it lives; one at a time.
    CommitProbe() {
        std::lock_guard<std::mutex> lock(Mu());
        Seen().clear();
        Armed().store(true);
    }
    ~CommitProbe() { Armed().store(false); }
    CommitProbe(const CommitProbe&) = delete;
    CommitProbe& operator=(const CommitProbe&) = delete;

    // The setting at each commit so far, in order.
    std::vector<std::string> Settings() const {
        std::lock_guard<std::mutex> lock(Mu());
        return Seen();
    }

    // Called by the definitions below before `conn` runs a statement (`sql` null: a prepared one).
    static void Before(PGconn* conn, const char* sql) {
        if (!Armed().load() || !Commits(conn, sql)) return;
        using Exec = PGresult* (*)(PGconn*, const char*);
        static const auto real = reinterpret_cast<Exec>(dlsym(RTLD_NEXT, "PQexec"));
        PGresult* r = real(conn, "SHOW synchronous_commit");
        std::string value = "(failed)";
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) value = PQgetvalue(r, 0, 0);
        PQclear(r);
        std::lock_guard<std::mutex> lock(Mu());
        Seen().push_back(value);
    }

    // Called as `conn` enters pipeline mode, and before each statement sent in one.
    static void PipelineBegins(PGconn* conn) {
        if (!Armed().load()) return;
        using Exec = PGresult* (*)(PGconn*, const char*);
        static const auto real = reinterpret_cast<Exec>(dlsym(RTLD_NEXT, "PQexec"));
        PGresult* r = real(conn, "SHOW synchronous_commit");
        std::string value = "(failed)";
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) value = PQgetvalue(r, 0, 0);
        PQclear(r);
        std::lock_guard<std::mutex> lock(Mu());
        InPipeline() = value;
    }
    static void Sent(const char* sql) {
        if (!Armed().load() || sql == nullptr) return;
        std::lock_guard<std::mutex> lock(Mu());
        if (StartsWith(sql, "SET") && std::string(sql).find("synchronous_commit") != std::string::npos) {
            InPipeline() = "(set in a pipeline)";
        }
        if (StartsWith(sql, "COMMIT") || StartsWith(sql, "END")) Seen().push_back(InPipeline());
    }

private:
    static std::string& InPipeline() {
        static std::string value;  // guarded by Mu()
        return value;
    }
    static bool StartsWith(const char* sql, const char* word) {
        while (std::isspace(static_cast<unsigned char>(*sql))) ++sql;
        const size_t n = std::char_traits<char>::length(word);
        return strncasecmp(sql, word, n) == 0 && !std::isalpha(static_cast<unsigned char>(sql[n]));
    }
    static bool Commits(PGconn* conn, const char* sql) {
        switch (PQtransactionStatus(conn)) {
            case PQTRANS_IDLE:
                return sql == nullptr || !(StartsWith(sql, "BEGIN") || StartsWith(sql, "START"));
            case PQTRANS_INTRANS:
                return sql != nullptr && (StartsWith(sql, "COMMIT") || StartsWith(sql, "END"));
            default:
                return false;
        }
    }
    static std::atomic<bool>& Armed() {
        static std::atomic<bool> armed{false};
        return armed;
    }
    static std::mutex& Mu() {
        static std::mutex mu;
        return mu;
    }
    static std::vector<std::string>& Seen() {
        static std::vector<std::string> seen;  // guarded by Mu()
        return seen;
    }
};

}  // namespace zotmq::pgtest

template <typename F>
F* ZotRealPq(const char* name) {
    return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

extern "C" PGresult* PQexec(PGconn* conn, const char* query) {
    static auto* real = ZotRealPq<PGresult*(PGconn*, const char*)>("PQexec");
    zotmq::pgtest::CommitProbe::Before(conn, query);
    return real(conn, query);
}

extern "C" PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                                  const char* const* paramValues, const int* paramLengths,
                                  const int* paramFormats, int resultFormat) {
    static auto* real = ZotRealPq<PGresult*(PGconn*, const char*, int, const Oid*, const char* const*,
                                            const int*, const int*, int)>("PQexecParams");
    zotmq::pgtest::CommitProbe::Before(conn, command);
    return real(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat);
}

extern "C" PGresult* PQexecPrepared(PGconn* conn, const char* stmtName, int nParams,
                                    const char* const* paramValues, const int* paramLengths,
                                    const int* paramFormats, int resultFormat) {
    static auto* real = ZotRealPq<PGresult*(PGconn*, const char*, int, const char* const*, const int*,
                                            const int*, int)>("PQexecPrepared");
    zotmq::pgtest::CommitProbe::Before(conn, nullptr);
    return real(conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat);
}

extern "C" int PQenterPipelineMode(PGconn* conn) {
    static auto* real = ZotRealPq<int(PGconn*)>("PQenterPipelineMode");
    zotmq::pgtest::CommitProbe::PipelineBegins(conn);
    return real(conn);
}

extern "C" int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                                 const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                                 int resultFormat) {
    static auto* real = ZotRealPq<int(PGconn*, const char*, int, const Oid*, const char* const*, const int*,
                                      const int*, int)>("PQsendQueryParams");
    zotmq::pgtest::CommitProbe::Sent(command);
    return real(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat);
}

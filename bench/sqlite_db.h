// A bare SQLite database as the baselines use it: opened with a setup script, statements
// prepared once and kept until the database closes, each run to its end and reset.
#pragma once

#include <string>
#include <vector>

#include <sqlite3.h>

namespace zotbench {

class SqliteDb {
public:
    SqliteDb() = default;
    ~SqliteDb() {
        for (sqlite3_stmt* s : _Statements) sqlite3_finalize(s);
        if (_Db != nullptr) sqlite3_close(_Db);
    }
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Opens `path` and runs `setup`; false with `error`.
    bool Open(const std::string& path, const char* setup, std::string* error) {
        if (sqlite3_open(path.c_str(), &_Db) != SQLITE_OK) return Fail(error);
        sqlite3_busy_timeout(_Db, 60000);
        return sqlite3_exec(_Db, setup, nullptr, nullptr, nullptr) == SQLITE_OK || Fail(error);
    }
    // Prepares `sql` into `*s`, which the database finalizes; false with `error`.
    bool Prep(const char* sql, sqlite3_stmt** s, std::string* error) {
        if (sqlite3_prepare_v2(_Db, sql, -1, s, nullptr) != SQLITE_OK) return Fail(error);
        _Statements.push_back(*s);
        return true;
    }
    // Steps once and resets: true when it ran (a row or done).
    static bool Run(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }

private:
    bool Fail(std::string* error) {
        *error = _Db != nullptr ? sqlite3_errmsg(_Db) : "cannot open";
        return false;
    }

    sqlite3* _Db = nullptr;
    std::vector<sqlite3_stmt*> _Statements;
};

}  // namespace zotbench

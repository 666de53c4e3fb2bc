#pragma once
// A thin owner of one SQLite connection and its prepared statements. Every
// value reaches SQL through a bound parameter, never through the text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tsrx::refserver {

class CStatement {
public:
    CStatement() = default;
    CStatement(sqlite3* db, std::string_view sql);
    ~CStatement();
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;
    CStatement(CStatement&& other) noexcept;
    CStatement& operator=(CStatement&& other) noexcept;

    bool Ok() const { return stmt_ != nullptr; }
    CStatement& Bind(int index, int64_t value);
    CStatement& Bind(int index, std::string_view text);
    CStatement& BindBlob(int index, std::string_view bytes);
    CStatement& BindNull(int index);
    // True while a row is available; false at the end or on error (see Failed).
    bool Step();
    bool Failed() const { return failed_; }
    // Makes a stepped statement ready to run again with new bindings.
    void Reset();
    // Runs a statement that returns no rows; it can then run again.
    HRESULT Run();

    int64_t Int(int column) const;
    std::string Text(int column) const;
    bool IsNull(int column) const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool failed_ = false;
};

class CDatabase {
public:
    CDatabase() = default;
    ~CDatabase();
    CDatabase(const CDatabase&) = delete;
    CDatabase& operator=(const CDatabase&) = delete;

    HRESULT Open(const std::string& path);
    void Close();
    HRESULT Exec(std::string_view sql);
    CStatement Prepare(std::string_view sql);
    int64_t LastInsertId() const;
    int Changes() const;
    std::string LastError() const;

private:
    sqlite3* db_ = nullptr;
};

// Commits at Commit(); rolls back when left without one.
class CTransaction {
public:
    explicit CTransaction(CDatabase& db);
    ~CTransaction();
    CTransaction(const CTransaction&) = delete;
    CTransaction& operator=(const CTransaction&) = delete;
    HRESULT Commit();

private:
    CDatabase& db_;
    bool done_ = false;
};

}  // namespace tsrx::refserver

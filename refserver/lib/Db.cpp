/*
 * Wraps SQLite. CDatabase owns the connection handle. CStatement owns one prepared statement and
 * records failure in failed_ and the error text instead of throwing. CTransaction issues BEGIN
 * IMMEDIATE when built and ROLLBACK when destroyed unless Commit was called. After a failed
 * prepare, binds do nothing and Step returns false, so call chains need no checks until Run or
 * Step reports the failure.
 */
#include "refserver/lib/Db.h"

#include <sqlite3.h>

#include "core/ErrorText.h"

namespace tsrx::refserver {

CStatement::CStatement(sqlite3* db, std::string_view sql) : db_(db)
{
    // The explicit length means sql need not be null-terminated.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        SetErrorText(std::string("SQL prepare failed: ") + sqlite3_errmsg(db));
        stmt_ = nullptr;
        failed_ = true;
    }
}

// sqlite3_finalize accepts a null statement, so failed or moved-from objects destroy cleanly.
CStatement::~CStatement() { sqlite3_finalize(stmt_); }

CStatement::CStatement(CStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), failed_(other.failed_)
{
    // Only one object may finalize the statement, so the source gives it up.
    other.stmt_ = nullptr;
}

CStatement& CStatement::operator=(CStatement&& other) noexcept
{
    if (this != &other) {
        // The current statement is finalized before taking the other's, so it does not leak.
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        failed_ = other.failed_;
        other.stmt_ = nullptr;
    }
    return *this;
}

CStatement& CStatement::Bind(int index, int64_t value)
{
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

CStatement& CStatement::Bind(int index, std::string_view text)
{
    if (stmt_)
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    return *this;
}

CStatement& CStatement::BindBlob(int index, std::string_view bytes)
{
    if (stmt_)
        sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
    return *this;
}

CStatement& CStatement::BindNull(int index)
{
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

bool CStatement::Step()
{
    if (!stmt_) return false;
    int rc = sqlite3_step(stmt_);
    // Step is true once per row. A false result means either done or an error, told apart by
    // failed_.
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
        failed_ = true;
        SetErrorText(std::string("SQL step failed: ") + sqlite3_errmsg(db_));
    }
    return false;
}

void CStatement::Reset()
{
    failed_ = false;
    if (stmt_) sqlite3_reset(stmt_);
}

HRESULT CStatement::Run()
{
    // Clearing failed_ first makes the result reflect only this run.
    failed_ = false;
    while (Step()) {
    }
    // Ready to run again with new bindings.
    if (stmt_) sqlite3_reset(stmt_);
    return failed_ ? E_FAIL : S_OK;
}

// Int, Text and IsNull read the current row and are meaningful only after Step returned true.
int64_t CStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string CStatement::Text(int column) const
{
    // The column is read as a blob so embedded NUL bytes survive. A NULL column gives an empty
    // string.
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                : std::string();
}

bool CStatement::IsNull(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

CDatabase::~CDatabase() { Close(); }

HRESULT CDatabase::Open(const std::string& path)
{
    Close();
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite may return a handle even when opening fails, and it must still be closed. A null
        // handle means allocation itself failed.
        std::string error = db_ ? sqlite3_errmsg(db_) : "out of memory";
        Close();
        return Fail(E_FAIL, "cannot open database " + path + ": " + error);
    }
    // Waits up to 5000 ms for another writer's lock before reporting the database as busy.
    sqlite3_busy_timeout(db_, 5000);
    // A cache that holds the working set of a large mailbox keeps the cost of
    // whole-mailbox commands per message level as the mailbox grows.
    return Exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; "
                "PRAGMA cache_size=-65536;");
}

void CDatabase::Close()
{
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

HRESULT CDatabase::Exec(std::string_view sql)
{
    std::string text(sql);
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        return Fail(E_FAIL, "SQL failed: " + message);
    }
    return S_OK;
}

CStatement CDatabase::Prepare(std::string_view sql) { return CStatement(db_, sql); }

int64_t CDatabase::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int CDatabase::Changes() const { return sqlite3_changes(db_); }

std::string CDatabase::LastError() const { return db_ ? sqlite3_errmsg(db_) : "closed"; }

// BEGIN IMMEDIATE takes the write lock at the start instead of at the first write. Its result is
// ignored.
CTransaction::CTransaction(CDatabase& db) : db_(db) { (void)db_.Exec("BEGIN IMMEDIATE"); }

CTransaction::~CTransaction()
{
    if (!done_) (void)db_.Exec("ROLLBACK");
}

HRESULT CTransaction::Commit()
{
    // done_ is set before COMMIT runs, so after a Commit call the destructor never issues
    // ROLLBACK, whatever COMMIT returned.
    done_ = true;
    return db_.Exec("COMMIT");
}

}  // namespace tsrx::refserver

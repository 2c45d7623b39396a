#pragma once

// Internal to the library: not installed. The one adapter over libpq, which is
// loaded on first use (dlopen of libpq.so.5), so that a host that never names a
// PostgreSQL database needs no libpq at run time. Every wait is bounded, and the
// connection string's password never reaches a message.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace orvalis::detail {

/// A database that failed: what() names it (password masked), what was being done and libpq's reason.
class PostgresError : public std::runtime_error {
public:
    PostgresError(const std::string& what, bool connectionLost, std::string sqlState)
        : std::runtime_error(what), connectionLost_(connectionLost), sqlState_(std::move(sqlState)) {}
    /// True when the connection is gone (the next statement connects again).
    bool connectionLost() const noexcept { return connectionLost_; }
    /// The server's SQLSTATE ("42P01", "55P03", ...), "" when none came.
    const std::string& sqlState() const noexcept { return sqlState_; }

private:
    bool connectionLost_;
    std::string sqlState_;
};

/// True when text names a PostgreSQL database rather than a file: it starts with
/// "postgresql://" or "postgres://", or with a keyword and "=" ("host=db1 dbname=shop").
bool isPostgresConnectionString(std::string_view text) noexcept;

/// text with every password it holds masked ("postgresql://shop:***@db1/orders", "password=***").
std::string maskPasswords(std::string_view text);

/// The rows a statement gave; cells are text (NULL reads as no value).
class PostgresRows {
public:
    PostgresRows() = default;
    explicit PostgresRows(pg_result* result) noexcept;
    std::size_t size() const noexcept;
    std::optional<std::string> text(std::size_t row, int column) const;
    std::optional<std::int64_t> integer(std::size_t row, int column) const;
    std::optional<double> real(std::size_t row, int column) const;
    /// Rows an INSERT, UPDATE or DELETE changed.
    std::int64_t changed() const noexcept;

private:
    std::shared_ptr<pg_result> result_;
};

/// One connection to one database, made when first needed and again after it was
/// lost. Statements run in autocommit (one statement, one transaction) unless the
/// caller sends BEGIN. A statement waits at most timeout (the server cancels it
/// then: statement_timeout, lock_timeout); connecting waits connect_timeout, which
/// the connection string may set (default: timeout, at least 2 s). Every session
/// keeps synchronous_commit at least "on": a commit that returned is on disk.
/// One user at a time; the owner locks.
class PostgresConnection {
public:
    PostgresConnection(std::string connectionString, std::chrono::milliseconds timeout);
    ~PostgresConnection();
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    /// Connects when not connected. Throws PostgresError.
    void connect();
    /// Runs one statement with text parameters ($1, $2, ...). Throws PostgresError.
    PostgresRows run(std::string_view sql, const std::vector<std::optional<std::string>>& parameters = {});
    /// Runs statements without parameters or results (a script). Throws PostgresError.
    void script(std::string_view sql);
    /// Drops the connection (a transaction in progress is rolled back by the server).
    void disconnect() noexcept;
    /// The database as messages name it: host, port, database and user, never a password.
    const std::string& name() const noexcept { return name_; }

private:
    pg_result* wait(std::string_view doing);
    [[noreturn]] void fail(std::string_view doing, const std::string& reason, std::string sqlState);

    std::string connectionString_;
    std::string password_;  // to mask it should libpq ever quote it
    std::string name_;
    std::chrono::milliseconds timeout_;
    pg_conn* connection_ = nullptr;
};

}  // namespace orvalis::detail

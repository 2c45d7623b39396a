#include <Orvalis/Foundation/Crypto/detail/SecureMemory.h>
#include <Orvalis/Foundation/Storage/detail/PostgresConnection.h>
#include <dlfcn.h>
#include <libpq-fe.h>
#include <locale.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace orvalis::detail {

namespace {

// libpq's functions, typed by its own header: loaded once, on the first connection.
#define ORVALIS_LIBPQ_FUNCTIONS(F)                                                                              \
    F(PQconnectdbParams)                                                                                        \
    F(PQstatus) F(PQerrorMessage) F(PQfinish) F(PQsendQueryParams) F(PQsendQuery) F(PQconsumeInput) F(PQisBusy) \
        F(PQgetResult) F(PQresultStatus) F(PQresultErrorMessage) F(PQresultErrorField) F(PQclear) F(PQntuples)  \
            F(PQgetvalue) F(PQgetisnull) F(PQgetlength) F(PQcmdTuples) F(PQsocket) F(PQconninfoParse)           \
                F(PQconninfoFree) F(PQfreemem) F(PQsetNoticeProcessor) F(PQtransactionStatus)

struct LibPQ {
#define ORVALIS_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    ORVALIS_LIBPQ_FUNCTIONS(ORVALIS_LIBPQ_MEMBER)
#undef ORVALIS_LIBPQ_MEMBER
    std::string failure;  // why it could not be loaded, "" when it was
};

constexpr const char* kLibraryName = "libpq.so.5";

const LibPQ& libpq() {
    static const LibPQ loaded = [] {
        LibPQ api;
        // Never closed: libpq keeps process-wide state (SSL) for as long as the process runs.
        void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            api.failure = std::string("cannot load ") + kLibraryName + " (install libpq5): " + (why ? why : "");
            return api;
        }
#define ORVALIS_LIBPQ_LOAD(name)                                             \
    api.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    if (api.name == nullptr && api.failure.empty()) api.failure = std::string(kLibraryName) + " has no " #name;
        ORVALIS_LIBPQ_FUNCTIONS(ORVALIS_LIBPQ_LOAD)
#undef ORVALIS_LIBPQ_LOAD
        return api;
    }();
    return loaded;
}

const LibPQ& loadedLibPQ(const std::string& name) {
    const LibPQ& api = libpq();
    if (!api.failure.empty()) throw PostgresError(name + ": " + api.failure, true, "");
    return api;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// libpq's reasons for refusing a connection string quote the piece it refused, which may be (or hold)
// the password: every quoted piece is masked.
std::string unquoted(const std::string& reason) {
    std::string out;
    bool inside = false;
    for (char c : reason) {
        if (c == '"') {
            out += inside ? "***\"" : "\"";
            inside = !inside;
        } else if (!inside) {
            out += c;
        }
    }
    return out;
}

// Notices ("relation already exists, skipping") are not the host's business: libpq would print them on stderr.
void dropNotice(void*, const char*) {}

}  // namespace

bool isPostgresConnectionString(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    text.remove_prefix(at);
    if (startsWith(text, "postgresql://") || startsWith(text, "postgres://")) return true;
    std::size_t word = 0;
    while (word < text.size() && (std::isalpha(static_cast<unsigned char>(text[word])) || text[word] == '_')) ++word;
    if (word == 0) return false;
    while (word < text.size() && text[word] == ' ') ++word;
    return word < text.size() && text[word] == '=';
}

std::string maskPasswords(std::string_view text) {
    std::string out(text);
    // A URI's user information: scheme://user:password@host
    for (std::size_t scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
        const std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < start) continue;
        const std::size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
    // password=... as a keyword or a URI parameter, quoted or not
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i + 8 > out.size()) break;
        std::string word = out.substr(i, 8);
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        if (word != "password" ||
            (i > 0 && (std::isalnum(static_cast<unsigned char>(out[i - 1])) || out[i - 1] == '_')))
            continue;
        std::size_t value = i + 8;
        while (value < out.size() && out[value] == ' ') ++value;
        if (value >= out.size() || out[value] != '=') continue;
        ++value;
        while (value < out.size() && out[value] == ' ') ++value;
        std::size_t end = value;
        if (end < out.size() && out[end] == '\'') {
            for (++end; end < out.size() && out[end] != '\''; ++end)
                if (out[end] == '\\') ++end;
            end = std::min(end + 1, out.size());
        } else {
            while (end < out.size() && !std::isspace(static_cast<unsigned char>(out[end])) && out[end] != '&') ++end;
        }
        out.replace(value, end - value, "***");
        i = value + 2;
    }
    return out;
}

PostgresRows::PostgresRows(pg_result* result) noexcept : result_(result, [](pg_result* r) { libpq().PQclear(r); }) {}

std::size_t PostgresRows::size() const noexcept {
    return result_ ? static_cast<std::size_t>(libpq().PQntuples(result_.get())) : 0;
}

std::optional<std::string> PostgresRows::text(std::size_t row, int column) const {
    const LibPQ& pq = libpq();
    const int r = static_cast<int>(row);
    if (!result_ || row >= size() || pq.PQgetisnull(result_.get(), r, column)) return std::nullopt;
    return std::string(pq.PQgetvalue(result_.get(), r, column),
                       static_cast<std::size_t>(pq.PQgetlength(result_.get(), r, column)));
}

std::optional<std::int64_t> PostgresRows::integer(std::size_t row, int column) const {
    const std::optional<std::string> cell = text(row, column);
    std::int64_t value = 0;
    if (!cell || std::from_chars(cell->data(), cell->data() + cell->size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

std::optional<double> PostgresRows::real(std::size_t row, int column) const {
    const std::optional<std::string> cell = text(row, column);
    // strtod in the C locale: the server writes "12.5" whatever the host's locale says about decimal
    // points, and some standard libraries (libc++ 14) have no from_chars for double.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (!cell || cell->empty() || cLocale == nullptr) return std::nullopt;
    char* stop = nullptr;
    const double value = strtod_l(cell->c_str(), &stop, cLocale);
    if (stop != cell->c_str() + cell->size()) return std::nullopt;
    return value;
}

std::int64_t PostgresRows::changed() const noexcept {
    if (!result_) return 0;
    const char* count = libpq().PQcmdTuples(result_.get());
    std::int64_t value = 0;
    std::from_chars(count, count + std::char_traits<char>::length(count), value);
    return value;
}

PostgresConnection::PostgresConnection(std::string connectionString, std::chrono::milliseconds timeout)
    : connectionString_(std::move(connectionString)), timeout_(std::max(timeout, std::chrono::milliseconds(1))) {
    const LibPQ& pq = loadedLibPQ("PostgreSQL database");
    char* error = nullptr;
    PQconninfoOption* options = pq.PQconninfoParse(connectionString_.c_str(), &error);
    if (options == nullptr) {
        const std::string why = error ? trimmed(error) : "out of memory";
        if (error) pq.PQfreemem(error);
        secureWipe(connectionString_);
        throw PostgresError("PostgreSQL database: not a connection string: " + unquoted(why), false, "");
    }
    std::string named;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || *o->val == '\0') continue;
        const std::string_view keyword = o->keyword;
        if (keyword == "password") password_ = o->val;
        if (keyword == "host" || keyword == "hostaddr" || keyword == "port" || keyword == "dbname" || keyword == "user")
            named += (named.empty() ? "" : " ") + std::string(keyword) + "=" + o->val;
    }
    pq.PQconninfoFree(options);
    name_ = "PostgreSQL database (" + (named.empty() ? std::string("libpq's defaults") : named) + ")";
}

PostgresConnection::~PostgresConnection() {
    disconnect();
    secureWipe(connectionString_);
    secureWipe(password_);
}

void PostgresConnection::disconnect() noexcept {
    if (connection_ != nullptr) libpq().PQfinish(connection_);
    connection_ = nullptr;
}

void PostgresConnection::fail(std::string_view doing, const std::string& reason, std::string sqlState) {
    const bool lost = connection_ == nullptr || libpq().PQstatus(connection_) == CONNECTION_BAD;
    std::string why = maskPasswords(trimmed(reason));
    for (std::size_t at; password_.size() >= 4 && (at = why.find(password_)) != std::string::npos;)
        why.replace(at, password_.size(), "***");
    if (lost) disconnect();
    throw PostgresError(name_ + ": cannot " + std::string(doing) + ": " + why, lost, std::move(sqlState));
}

void PostgresConnection::connect() {
    if (connection_ != nullptr && libpq().PQstatus(connection_) == CONNECTION_OK) {
        // An idle connection has nothing to read unless the server is ending it (restarted, failed over,
        // the session terminated): found out before a statement is sent on it, which then goes on a new one.
        pollfd socket{libpq().PQsocket(connection_), POLLIN, 0};
        if (libpq().PQtransactionStatus(connection_) != PQTRANS_IDLE || ::poll(&socket, 1, 0) <= 0) return;
    }
    disconnect();
    const LibPQ& pq = loadedLibPQ(name_);
    const auto seconds = std::max<std::int64_t>(2, (timeout_.count() + 999) / 1000);
    const std::string connectTimeout = std::to_string(seconds);
    // Before the expanded connection string, so that what it says wins.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {connectTimeout.c_str(), "orvalis", connectionString_.c_str(), nullptr};
    connection_ = pq.PQconnectdbParams(keywords, values, 1);
    if (connection_ == nullptr) fail("connect", "out of memory", "");
    if (pq.PQstatus(connection_) != CONNECTION_OK) fail("connect", pq.PQerrorMessage(connection_), "");
    pq.PQsetNoticeProcessor(connection_, dropNotice, nullptr);
    // The server's limits match ours, so that a lock or a slow disk ends in its own words; and a commit
    // that returned is durable whatever the server's default (off, local or remote_write are raised to on).
    const std::string limit = std::to_string(timeout_.count());
    run("SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $1, false), "
        "CASE WHEN current_setting('synchronous_commit') IN ('off', 'local', 'remote_write') "
        "THEN set_config('synchronous_commit', 'on', false) END",
        {limit});
}

PostgresRows PostgresConnection::run(std::string_view sql, const std::vector<std::optional<std::string>>& parameters) {
    connect();
    const LibPQ& pq = libpq();
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const std::optional<std::string>& p : parameters) values.push_back(p ? p->c_str() : nullptr);
    const std::string text(sql);
    const std::string verb = text.substr(0, text.find(' '));
    if (!pq.PQsendQueryParams(connection_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0)) {
        fail(verb, pq.PQerrorMessage(connection_), "");
    }
    return PostgresRows(wait(verb));
}

void PostgresConnection::script(std::string_view sql) {
    connect();
    const std::string text(sql);
    if (!libpq().PQsendQuery(connection_, text.c_str())) fail("run a script", libpq().PQerrorMessage(connection_), "");
    PostgresRows(wait("run a script"));
}

pg_result* PostgresConnection::wait(std::string_view doing) {
    const LibPQ& pq = libpq();
    // The server gives up at timeout_; the socket is dropped a little later, should it not answer at all.
    const auto deadline = std::chrono::steady_clock::now() + timeout_ + std::chrono::seconds(2);
    pg_result* kept = nullptr;
    std::string error, sqlState;
    for (;;) {
        while (pq.PQisBusy(connection_)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd socket{pq.PQsocket(connection_), POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&socket, 1, static_cast<int>(left.count())) : 0;
            if (ready == 0) {
                if (kept) pq.PQclear(kept);
                disconnect();
                fail(doing, "no answer within " + std::to_string(timeout_.count()) + " ms", "");
            }
            if ((ready < 0 && errno != EINTR) || !pq.PQconsumeInput(connection_)) {
                if (kept) pq.PQclear(kept);
                fail(doing, pq.PQerrorMessage(connection_), "");
            }
        }
        pg_result* result = pq.PQgetResult(connection_);
        if (result == nullptr) break;
        const ExecStatusType status = pq.PQresultStatus(result);
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (error.empty()) {
                error = pq.PQresultErrorMessage(result);
                const char* state = pq.PQresultErrorField(result, PG_DIAG_SQLSTATE);
                sqlState = state ? state : "";
            }
            pq.PQclear(result);
        } else {
            if (kept) pq.PQclear(kept);
            kept = result;
        }
    }
    if (!error.empty()) {
        if (kept) pq.PQclear(kept);
        fail(doing, error, sqlState);
    }
    if (pq.PQstatus(connection_) == CONNECTION_BAD) {
        if (kept) pq.PQclear(kept);
        fail(doing, pq.PQerrorMessage(connection_), "");
    }
    return kept;
}

}  // namespace orvalis::detail

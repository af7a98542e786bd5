#include "plugins/postgres/connection.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "platform/platform.h"
#include "plugins/postgres/transport.h"

namespace postgres_source {
namespace {

static_assert(std::endian::native == std::endian::little,
              "texts are stored as little-endian 16-bit units, exactly as they lie in memory");

constexpr Oid kInt8 = 20;
constexpr Oid kInt4 = 23;
constexpr Oid kBytea = 17;
constexpr Oid kByteaArray = 1001;
constexpr int kBinary = 1;

// libpq's messages end in a line break and may span lines; a trace line holds one.
std::string one_line(const char* message, const char* fallback)
{
    const std::string given = message != nullptr && *message != '\0' ? message : fallback;
    std::string text;
    // Runs of blanks shrink to one space, and leading ones vanish because text is still empty: a
    // break, "a", a break, a tab and "b" become "a b".
    for (const char c : given) {
        const bool blank = c == '\n' || c == '\t' || c == ' ';
        if (!blank) text += c;
        else if (!text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::uint64_t big_endian(const char* bytes, int length)
{
    std::uint64_t value = 0;
    // Without the cast a byte such as 0xFF could be sign-extended and overwrite the higher bytes
    // already gathered.
    for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

Params& Params::text(std::u16string_view value)
{
    // libpq takes lengths as int byte counts, so the limit is half of the largest int; beyond it
    // the cast below would overflow.
    constexpr std::size_t kMaxUnits = static_cast<std::size_t>(std::numeric_limits<int>::max()) / sizeof(char16_t);
    if (value.size() > kMaxUnits) throw ServerError("a text is too long for the server", {}, false);
    types_.push_back(kBytea);
    // A zero-length bytea, not NULL, for the empty text.
    values_.push_back(value.empty() ? "" : reinterpret_cast<const char*>(value.data()));
    lengths_.push_back(static_cast<int>(value.size() * sizeof(char16_t)));
    formats_.push_back(kBinary);
    return *this;
}

namespace {
void append_big_endian(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
}  // namespace

// The server's binary form of a one-dimensional array without NULLs: dimensions, flags, element
// type, then each element's length and bytes.
Params& Params::texts(const std::vector<std::u16string_view>& values)
{
    constexpr std::size_t kMaxBytes = static_cast<std::size_t>(std::numeric_limits<int>::max());
    std::size_t bytes = 20;
    for (const std::u16string_view value : values) bytes += 4 + value.size() * sizeof(char16_t);
    if (bytes > kMaxBytes) throw ServerError("a list of texts is too long for the server", {}, false);
    std::string& array = arrays_.emplace_back();
    array.reserve(bytes);
    append_big_endian(array, values.empty() ? 0 : 1);
    append_big_endian(array, 0);
    append_big_endian(array, kBytea);
    if (!values.empty()) {
        append_big_endian(array, static_cast<std::uint32_t>(values.size()));
        append_big_endian(array, 1);
    }
    for (const std::u16string_view value : values) {
        append_big_endian(array, static_cast<std::uint32_t>(value.size() * sizeof(char16_t)));
        array.append(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(char16_t));
    }
    types_.push_back(kByteaArray);
    values_.push_back(array.data());
    lengths_.push_back(static_cast<int>(array.size()));
    formats_.push_back(kBinary);
    return *this;
}

Params& Params::integer(std::int64_t value)
{
    std::array<char, 8>& bytes = integers_.emplace_back();
    auto bits = static_cast<std::uint64_t>(value);
    // Filled from the last byte down, since the most significant byte travels first: 258 gives six
    // zero bytes, then 1 and 2.
    for (int i = 7; i >= 0; --i, bits >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
    types_.push_back(kInt8);
    values_.push_back(bytes.data());
    lengths_.push_back(8);
    formats_.push_back(kBinary);
    return *this;
}

Text Rows::text(int row, int column) const
{
    if (PQftype(result_.get(), column) != kBytea) throw ServerError("a stored text is not bytea", {}, false);
    // A NULL has length 0 and so reads as an empty text; null() tells the two apart.
    const int bytes = PQgetlength(result_.get(), row, column);
    if (bytes % static_cast<int>(sizeof(char16_t)) != 0)
        throw ServerError("a stored text has an odd number of bytes", {}, false);
    Text out(static_cast<std::size_t>(bytes) / sizeof(char16_t), u'\0');
    if (bytes > 0) std::memcpy(out.data(), PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(bytes));
    return out;
}

std::string_view Rows::bytes(int row, int column) const
{
    if (PQftype(result_.get(), column) != kBytea) throw ServerError("a stored text is not bytea", {}, false);
    const int bytes = PQgetlength(result_.get(), row, column);
    return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(bytes)};
}

std::int64_t Rows::integer(int row, int column) const
{
    const Oid type = PQftype(result_.get(), column);
    const int length = PQgetlength(result_.get(), row, column);
    // The length is checked along with the type, so a NULL, whose length is 0, is refused here
    // rather than read as zero.
    if (!((type == kInt8 && length == 8) || (type == kInt4 && length == 4)))
        throw ServerError("a stored number is not an integer", {}, false);
    const std::uint64_t bits = big_endian(PQgetvalue(result_.get(), row, column), length);
    // An int4 passes through int32_t to keep its sign: FFFFFFFF becomes -1, not 4294967295.
    return length == 8 ? static_cast<std::int64_t>(bits) : static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

Connection::Connection(const ConnectionString& target) : target_(target)
{
    if (!target.malformed().empty()) throw ServerError("malformed connection string: " + target.malformed(), {}, true);
    // Defaults first: whatever the site's string says comes later and wins. Keepalives end a
    // session whose server host or network went away (about a minute of silence), and the
    // user timeout one whose sent data stays unacknowledged as long.
    const char* const keywords[] = {"connect_timeout",     "fallback_application_name",
                                    "keepalives",          "keepalives_idle",
                                    "keepalives_interval", "keepalives_count",
                                    "tcp_user_timeout",    "dbname",
                                    nullptr};
    // Three seconds for each host: enough for a server that is there, and short enough that a
    // frozen host at the head of a list of hosts does not hold every command for long.
    const char* const values[] = {"3", "userprofile", "1", "30", "10", "3", "60000", target.text().c_str(), nullptr};
    connection_.reset(PQconnectdbParams(keywords, values, 1));
    if (!connection_) throw std::bad_alloc();
    // libpq writes the server's notices to the host's standard error by default, among them the
    // FATAL of a server shutting down while a session listens; what fails reaches the caller
    // as a failure of its own.
    PQsetNoticeProcessor(connection_.get(), [](void*, const char*) {}, nullptr);
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
        std::string reason = target_.masked(one_line(PQerrorMessage(connection_.get()), "cannot connect"));
        // libpq's word for connect_timeout running out.
        if (reason.find("timeout expired") != std::string::npos) reason = "timed out: " + reason;
        // The server's words (SQLSTATE 53300) when every connection slot of its role is taken;
        // libpq gives a login's SQLSTATE to no one.
        const bool full = reason.find("too many clients") != std::string::npos ||
                          reason.find("remaining connection slots are reserved") != std::string::npos ||
                          reason.find("too many connections for role") != std::string::npos ||
                          reason.find("too many connections for database") != std::string::npos;
        throw ServerError(reason, full ? "53300" : "", true);
    }
    note_transport(connection_.get());
    // A commit behind another session's row lock, or a statement that never ends, would hold
    // the station for good. Bounds the site set (options=-c ..., PGOPTIONS, ALTER ROLE or
    // DATABASE ... SET, the server's configuration) are kept; only unset ones get ours.
    // A session that nothing uses for five minutes is closed by the server, so that the slots
    // of stations that went quiet come free; the next call connects again.
    execute_script(
        "SELECT set_config(name, CASE name WHEN 'lock_timeout' THEN '5s' WHEN 'statement_timeout' THEN '30s' "
        "ELSE '5min' END, false) FROM pg_settings "
        "WHERE name IN ('lock_timeout', 'statement_timeout', 'idle_session_timeout') AND source = 'default'");
    // A server process that stopped answering (suspended, or its host wedged while the network
    // still acknowledges) enforces no bound of its own: past the statement bound and a grace
    // for its own cancel to arrive, this side gives up on the session.
    const std::int64_t statement_ms =
        run("SELECT (extract(epoch FROM current_setting('statement_timeout')::interval) * 1000)::int8").integer(0, 0);
    answer_bound_ = statement_ms > 0 ? std::chrono::milliseconds(statement_ms) + kAnswerGrace : std::chrono::milliseconds(0);
    // Servers before version 14 have no such bound.
    const Rows idle = run(
        "SELECT (extract(epoch FROM current_setting('idle_session_timeout', true)::interval) * 1000)::int8");
    idle_bound_ = std::chrono::milliseconds(idle.null(0, 0) ? 0 : idle.integer(0, 0));
}

void Connection::fail(PGresult* result) const
{
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* message = result != nullptr ? PQresultErrorMessage(result) : nullptr;
    if (message == nullptr || *message == '\0') message = PQerrorMessage(connection_.get());
    std::string text = target_.masked(one_line(message, "unknown server failure"));
    const bool lost = PQstatus(connection_.get()) != CONNECTION_OK;
    // The server's words for a bound that ran out ("canceling statement due to lock timeout")
    // do not say plainly that nothing more was waited for.
    const std::string sqlstate = state != nullptr ? state : "";
    if (sqlstate == "55P03" || (sqlstate == "57014" && text.find("timeout") != std::string::npos))
        text = "timed out: " + text;
    throw ServerError(text, sqlstate, lost);
}

PGresult* Connection::answer(std::chrono::milliseconds bound)
{
    const auto deadline = bound.count() > 0 ? std::chrono::steady_clock::now() + bound
                                            : std::chrono::steady_clock::time_point::max();
    // Until the next result is in, without blocking past the deadline.
    const auto wait_for_input = [&] {
        while (PQisBusy(connection_.get()) != 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                connection_.reset();  // whatever the server does later, this session is over
                throw ServerError("timed out: the server did not answer within " +
                                      std::to_string(bound.count()) + " ms; the session was closed",
                                  {}, true);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            const int timeout = static_cast<int>(std::min<long long>(left, 1000));
            const int socket = PQsocket(connection_.get());
            if (socket < 0) return;  // PQgetResult reports the broken connection
            const cf::platform::SocketWait waited = cf::platform::wait_readable(socket, timeout);
            if (waited == cf::platform::SocketWait::failed)
                throw ServerError("waiting for the server's answer failed", {}, true);
            if (waited == cf::platform::SocketWait::readable && PQconsumeInput(connection_.get()) == 0) return;
        }
    };
    // As PQexec answers: the first failure, else the last result.
    cf::unique_handle<result_traits> kept;
    for (;;) {
        wait_for_input();
        cf::unique_handle<result_traits> next(PQgetResult(connection_.get()));
        if (!next) break;
        const bool kept_failed = kept && PQresultStatus(kept.get()) == PGRES_FATAL_ERROR;
        if (!kept_failed) kept = std::move(next);
    }
    return kept.detach();
}

Rows Connection::run(const char* sql, const Params& params)
{
    PGresult* result = PQsendQueryParams(connection_.get(), sql, params.count(), params.types(), params.values(),
                                         params.lengths(), params.formats(), kBinary) != 0
                           ? answer()
                           : nullptr;
    Rows rows(result);  // owns it on every path
    const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(result);
    return rows;
}

void Connection::execute_script(const char* sql)
{
    const cf::unique_handle<result_traits> result(PQsendQuery(connection_.get(), sql) != 0 ? answer() : nullptr);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(result.get());
}

void Connection::ping(std::chrono::milliseconds bound)
{
    const cf::unique_handle<result_traits> result(PQsendQuery(connection_.get(), "SELECT 1") != 0 ? answer(bound)
                                                                                              : nullptr);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK) fail(result.get());
}

std::vector<std::string> Connection::notifications(std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::string> payloads;
    const auto take = [&] {
        if (PQconsumeInput(connection_.get()) == 0) fail(nullptr);
        while (PGnotify* notice = PQnotifies(connection_.get())) {
            payloads.emplace_back(notice->extra != nullptr ? notice->extra : "");
            PQfreemem(notice);
        }
    };
    take();
    while (payloads.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // At most a second at a time, so that a wait of hours still notices a clock that jumped.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        const int timeout = static_cast<int>(std::min<long long>(left, 1000));
        const int socket = PQsocket(connection_.get());
        if (socket < 0) fail(nullptr);
        const cf::platform::SocketWait waited = cf::platform::wait_readable(socket, timeout);
        if (waited == cf::platform::SocketWait::interrupted) continue;
        if (waited == cf::platform::SocketWait::failed)
            throw ServerError("waiting for the server's notifications failed", {}, true);
        if (waited == cf::platform::SocketWait::readable) take();
    }
    return payloads;
}

Transaction::Transaction(Connection& connection, const char* begin) : connection_(connection)
{
    try {
        (void)connection_.run(begin);
    } catch (const ServerError& error) {
        open_ = false;
        throw ServerError(error.what(), error.sqlstate(), error.connection_lost(), true);
    }
}

Transaction::~Transaction()
{
    // Over a lost connection no ROLLBACK can be delivered, and the destructor must not throw in
    // any case.
    if (!open_ || connection_.lost()) return;
    try {
        (void)connection_.run("ROLLBACK");
    } catch (...) {
        // A failed rollback leaves nothing to undo: the server ends the transaction with the session.
    }
}

void Transaction::commit()
{
    open_ = false;  // whatever COMMIT answers, the transaction is over
    (void)connection_.run("COMMIT");
}

}  // namespace postgres_source

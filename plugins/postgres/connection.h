// The libpq connection of one plug-in instance: statements always sent with bound parameters,
// texts as bytea of their 16-bit units, failures thrown as ServerError with libpq's reason
// (masked) and the SQLSTATE.
#ifndef USERPROFILE_POSTGRES_CONNECTION_H
#define USERPROFILE_POSTGRES_CONNECTION_H

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cf/cf_handles.hpp"
#include "plugins/common/profile_tree.h"
#include "plugins/postgres/connection_string.h"

namespace postgres_source {

using namespace profile_source;

// What the server or libpq reported; the text names no profile data and no secret.
class ServerError : public std::runtime_error {
public:
    ServerError(const std::string& message, std::string sqlstate, bool connection_lost, bool nothing_done = false)
        : std::runtime_error(message),
          sqlstate_(std::move(sqlstate)),
          connection_lost_(connection_lost),
          nothing_done_(nothing_done)
    {
    }
    const std::string& sqlstate() const noexcept { return sqlstate_; }
    // The connection is of no further use: the next operation connects again.
    bool connection_lost() const noexcept { return connection_lost_; }
    // A serialization failure or a deadlock: the transaction may simply be run again.
    bool retryable() const noexcept { return sqlstate_ == "40001" || sqlstate_ == "40P01"; }
    // The failure came at BEGIN: the operation had not sent anything that could have an effect.
    bool nothing_done() const noexcept { return nothing_done_; }
    // The server refused the login because all its connection slots are taken.
    bool server_full() const noexcept { return sqlstate_ == "53300"; }

private:
    std::string sqlstate_;
    bool connection_lost_;
    bool nothing_done_;
};

struct connection_traits {
    using pointer = PGconn*;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer connection) noexcept { PQfinish(connection); }
};
struct result_traits {
    using pointer = PGresult*;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer result) noexcept { PQclear(result); }
};

// Parameters of one statement, each in binary form: texts as bytea, numbers as int8, lists of
// texts as bytea[]. A text is sent from its own storage, which must outlive the statement; a
// list is copied into the parameters' own.
class Params {
public:
    Params() = default;
    // A copy would point into the original's storage of numbers.
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;

    Params& text(std::u16string_view value);
    Params& integer(std::int64_t value);
    Params& texts(const std::vector<std::u16string_view>& values);

    int count() const noexcept { return static_cast<int>(types_.size()); }
    const Oid* types() const noexcept { return types_.data(); }
    const char* const* values() const noexcept { return values_.data(); }
    const int* lengths() const noexcept { return lengths_.data(); }
    const int* formats() const noexcept { return formats_.data(); }

private:
    std::deque<std::array<char, 8>> integers_;  // big-endian copies, at addresses that stay put
    std::deque<std::string> arrays_;             // the binary form of each list
    std::vector<Oid> types_;
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// The rows of one statement, in binary form.
class Rows {
public:
    explicit Rows(PGresult* result) noexcept : result_(result) {}
    int count() const noexcept { return PQntuples(result_.get()); }
    Text text(int row, int column) const;
    // The bytes of a stored text, good while the rows are.
    std::string_view bytes(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    bool null(int row, int column) const noexcept { return PQgetisnull(result_.get(), row, column) != 0; }

private:
    cf::unique_handle<result_traits> result_;
};

class Connection {
public:
    // Connects (libpq's connect_timeout, which holds for each host of the string: 3 s unless the
    // string says otherwise; TCP keepalives, and lock_timeout 5 s, statement_timeout 30 s,
    // idle_session_timeout 5 min unless the site set them) and throws ServerError with libpq's
    // reason when the server cannot be reached or refuses the login (server_full() when it has
    // no free slot); a bound that runs out fails the statement with a reason that begins "timed
    // out", as does a server that sends no answer for 10 s past the statement bound (the session
    // is closed).
    explicit Connection(const ConnectionString& target);

    // Runs one statement with its parameters bound; never more than one statement.
    Rows run(const char* sql, const Params& params = {});
    // Runs fixed SQL, several statements allowed; no parameters, no input text.
    void execute_script(const char* sql);
    bool lost() const noexcept { return PQstatus(connection_.get()) != CONNECTION_OK; }
    // The payloads of the notifications (of channels this session listens on) that arrived,
    // waiting for the first until `deadline`; empty when none came in time.
    std::vector<std::string> notifications(std::chrono::steady_clock::time_point deadline);
    // A statement that does nothing, to learn that the server still answers: one that does not
    // answer within `bound` ends the session as a timed-out statement does.
    void ping(std::chrono::milliseconds bound);
    // How long the server lets this session sit idle before it closes it; zero: for ever.
    std::chrono::milliseconds idle_bound() const noexcept { return idle_bound_; }

    // While it lives, each answer is waited for at most `bound`, or the session's own bound
    // when that is shorter: for what a wait reads, which a frozen server must hold no longer
    // than a ping, whatever bound the site gave statements.
    class ShorterAnswers {
    public:
        ShorterAnswers(Connection& connection, std::chrono::milliseconds bound) noexcept
            : connection_(connection), kept_(connection.answer_bound_)
        {
            if (kept_.count() == 0 || bound < kept_) connection.answer_bound_ = bound;
        }
        ShorterAnswers(const ShorterAnswers&) = delete;
        ShorterAnswers& operator=(const ShorterAnswers&) = delete;
        ~ShorterAnswers() { connection_.answer_bound_ = kept_; }

    private:
        Connection& connection_;
        std::chrono::milliseconds kept_;
    };

private:
    [[noreturn]] void fail(PGresult* result) const;
    // The result of the query just sent, waiting at most `bound` for it (zero: without end).
    PGresult* answer(std::chrono::milliseconds bound);
    PGresult* answer() { return answer(answer_bound_); }

    static constexpr std::chrono::milliseconds kAnswerGrace{10000};

    const ConnectionString& target_;
    cf::unique_handle<connection_traits> connection_;
    // Until the session's own bound is known, the default one's; zero when the site chose
    // statements without end.
    std::chrono::milliseconds answer_bound_{std::chrono::milliseconds(30000) + kAnswerGrace};
    std::chrono::milliseconds idle_bound_{0};
};

// A transaction that rolls back unless it was committed.
class Transaction {
public:
    // `begin` is the whole BEGIN statement, isolation level included.
    Transaction(Connection& connection, const char* begin);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_CONNECTION_H

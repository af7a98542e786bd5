/*
 * Rewrites libpq connection strings, and runs statements over one connection that lives as long as
 * its StoredServer. Statements with parameters go through run(), which binds 16-bit texts as
 * binary bytea and asks for binary results, so the readers copy field bytes without decoding them.
 * execute() uses PQexec instead, which accepts several statements in one string. Both clear error_
 * on success and fill it on failure, so the text belongs to the latest statement. No method opens
 * a transaction: a caller that needs several statements to stand or fall together begins and ends
 * one with execute().
 */
#include "plugins/postgres/tests/stored_server.h"

#include <cstring>
#include <memory>

namespace postgres_test {
namespace {

// Sent as the type of each parameter, so the server does not have to infer one from the statement.
constexpr Oid kBytea = 17;

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Quotes a value for a libpq connection string, not for SQL: a quote or backslash gets a backslash
// before it, so it's becomes 'it\'s'. The quotes also keep spaces inside the value.
std::string quoted(const std::string& value)
{
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Reads a binary bytea field as 16-bit units in the machine's own byte order, the way run() sends
// them: 6 bytes give 3 units, and an odd last byte is dropped. SQL NULL has length 0 and so reads
// as an empty text.
std::u16string text_at(PGresult* result, int row, int column)
{
    const int bytes = PQgetlength(result, row, column);
    std::u16string out(static_cast<std::size_t>(bytes) / 2, u'\0');
    // Copied rather than cast, because the field's bytes need not be aligned for char16_t.
    if (bytes >= 2) std::memcpy(out.data(), PQgetvalue(result, row, column), out.size() * 2);
    return out;
}

}  // namespace

std::string keyword_of(const std::string& connection, const char* keyword)
{
    char* error = nullptr;
    // A string that does not parse gives null options, so the loop is skipped and the result is
    // empty, the same as for a keyword that was not given.
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
    PQfreemem(error);
    std::string value;
    for (const PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr; ++option)
        if (std::string(option->keyword) == keyword && option->val != nullptr) value = option->val;
    PQconninfoFree(options);
    return value;
}

std::string with_keyword(const std::string& connection, const std::string& keyword, const std::string& value)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
    PQfreemem(error);
    // An unparsable string goes back unchanged, so connecting with it fails on the text the caller
    // passed.
    if (options == nullptr) return connection;
    std::string out;
    bool set = false;
    // The parse lists each keyword libpq knows, with a null value where the string gave none. The
    // output therefore follows libpq's order, not that of the input, and a URI comes out as
    // keyword = value pairs.
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        const bool replaced = keyword == option->keyword;
        set = set || replaced;
        const std::string given = replaced ? value : (option->val != nullptr ? option->val : "");
        // An empty value is left out: libpq takes "password=''" as given, not as absent.
        if (given.empty()) continue;
        if (!out.empty()) out += ' ';
        out += std::string(option->keyword) + "=" + quoted(given);
    }
    PQconninfoFree(options);
    // Reached only for a keyword libpq does not list, since a listed one was handled in the loop
    // even when it was absent from the string.
    if (!set && !value.empty()) out += " " + keyword + "=" + quoted(value);
    return out;
}

std::string with_database(const std::string& connection, const std::string& database)
{
    return with_keyword(connection, "dbname", database);
}

// Blocks until the connection is up or has failed, and does not throw: callers check connected()
// before they run anything.
StoredServer::StoredServer(const std::string& connection) : connection_(PQconnectdb(connection.c_str()))
{
    if (!connected()) error_ = PQerrorMessage(connection_);
}

StoredServer::~StoredServer()
{
    // A failed connection is still an object that has to be finished, so this does not depend on
    // connected().
    PQfinish(connection_);
}

bool StoredServer::connected() const
{
    return connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK;
}

// Runs one statement with $1, $2 and so on bound to the texts in order. The caller owns the
// returned result, which is null on failure, so callers wrap it in Result at once.
PGresult* StoredServer::run(const std::string& sql, const std::vector<std::u16string>& texts)
{
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<Oid> types;
    for (const auto& text : texts) {
        // A null pointer would bind SQL NULL; an empty text has to arrive as a bytea of length
        // zero.
        values.push_back(text.empty() ? "" : reinterpret_cast<const char*>(text.data()));
        // Lengths count bytes: a text of 3 units is sent as 6.
        lengths.push_back(static_cast<int>(text.size() * 2));
        formats.push_back(1);
        types.push_back(kBytea);
    }
    // The last argument asks for binary results, which text_at() and query() rely on. The values
    // point into the texts, which stay alive through this blocking call.
    PGresult* result = PQexecParams(connection_, sql.c_str(), static_cast<int>(texts.size()), types.data(),
                                    values.data(), lengths.data(), formats.data(), 1);
    const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        error_.clear();
        return result;
    }
    // Copied before PQclear, which frees the message along with the result.
    error_ = result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(connection_);
    PQclear(result);
    return nullptr;
}

bool StoredServer::execute(const std::string& sql)
{
    // Several statements in one string run as a single transaction unless the string holds its own
    // BEGIN or COMMIT, so a failure undoes the earlier ones too.
    const Result result(PQexec(connection_, sql.c_str()));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        error_.clear();
        return true;
    }
    error_ = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_);
    return false;
}

std::optional<std::vector<std::string>> StoredServer::query(const std::string& sql,
                                                            const std::vector<std::u16string>& texts)
{
    // Text results for these: the bytes of the first column as they are.
    const Result result(run(sql, texts));
    if (!result) return std::nullopt;
    std::vector<std::string> rows;
    for (int i = 0; i < PQntuples(result.get()); ++i)
        rows.emplace_back(PQgetvalue(result.get(), i, 0), static_cast<std::size_t>(PQgetlength(result.get(), i, 0)));
    return rows;
}

std::vector<std::u16string> StoredServer::context_names()
{
    std::vector<std::u16string> names;
    const Result result(run("SELECT name FROM userprofile.contexts ORDER BY id", {}));
    // A failure looks like a server without contexts here; error() tells the two apart.
    if (!result) return names;
    for (int i = 0; i < PQntuples(result.get()); ++i) names.push_back(text_at(result.get(), i, 0));
    return names;
}

std::optional<Users> StoredServer::context(const std::u16string& folded)
{
    // The cast to text and then bytea makes the id arrive as decimal digits, whatever width the
    // column has.
    const Result found(run("SELECT id::text::bytea FROM userprofile.contexts WHERE folded_name = $1", {folded}));
    if (!found || PQntuples(found.get()) == 0) return std::nullopt;
    const std::string id(PQgetvalue(found.get(), 0, 0), static_cast<std::size_t>(PQgetlength(found.get(), 0, 0)));
    Users users;
    // Going through a number means that only digits are joined into the SQL.
    const std::string where = " WHERE context_id = " + std::to_string(std::stoll(id));
    // Users, keys and values are read level by level, because a user may have no keys and a key no
    // values; reading key_values alone would lose both.
    if (const Result rows{run("SELECT user_name FROM userprofile.users" + where, {})})
        for (int i = 0; i < PQntuples(rows.get()); ++i) users.try_emplace(text_at(rows.get(), i, 0));
    if (const Result rows{run("SELECT user_name, key_name FROM userprofile.user_keys" + where, {})})
        for (int i = 0; i < PQntuples(rows.get()); ++i)
            users[text_at(rows.get(), i, 0)].try_emplace(text_at(rows.get(), i, 1));
    if (const Result rows{run("SELECT user_name, key_name, value_text FROM userprofile.key_values" + where, {})})
        for (int i = 0; i < PQntuples(rows.get()); ++i)
            users[text_at(rows.get(), i, 0)][text_at(rows.get(), i, 1)].insert(text_at(rows.get(), i, 2));
    return users;
}

bool StoredServer::replace_context(const std::u16string& folded, const Users& users)
{
    const char* const removals[] = {
        "DELETE FROM userprofile.key_values WHERE context_id = (SELECT id FROM userprofile.contexts WHERE folded_name = $1)",
        "DELETE FROM userprofile.user_keys WHERE context_id = (SELECT id FROM userprofile.contexts WHERE folded_name = $1)",
        "DELETE FROM userprofile.users WHERE context_id = (SELECT id FROM userprofile.contexts WHERE folded_name = $1)",
    };
    // Rows go from the innermost table outward and come back from users inward, so no key or value
    // row is left without its parent between statements. The contexts row is neither made nor
    // removed and has to exist already.
    for (const char* sql : removals)
        if (const Result done{run(sql, {folded})}; !done) return false;
    const std::string context = "(SELECT id FROM userprofile.contexts WHERE folded_name = $1)";
    for (const auto& [user, keys] : users) {
        // The first failure ends the write. Inside a transaction the server then refuses further
        // statements until the caller rolls back.
        if (!Result(run("INSERT INTO userprofile.users(context_id, user_name) VALUES(" + context + ", $2)", {folded, user})))
            return false;
        for (const auto& [key, values] : keys) {
            if (!Result(run("INSERT INTO userprofile.user_keys(context_id, user_name, key_name) VALUES(" + context +
                                ", $2, $3)",
                            {folded, user, key})))
                return false;
            for (const auto& value : values)
                if (!Result(run("INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) "
                                "VALUES(" + context + ", $2, $3, $4)",
                                {folded, user, key, value})))
                    return false;
        }
    }
    return true;
}

bool StoredServer::add_user_row(const std::u16string& folded, const std::u16string& user)
{
    const Result done(run("INSERT INTO userprofile.users(context_id, user_name) "
                          "SELECT id, $2 FROM userprofile.contexts WHERE folded_name = $1",
                          {folded, user}));
    // The INSERT takes its id from a SELECT, so an unknown context adds no row and still succeeds
    // on the server. Comparing the row count with "1" turns that into false, with error() left
    // empty.
    return done && std::strcmp(PQcmdTuples(done.get()), "1") == 0;
}

}  // namespace postgres_test

// Initialize of a whole context through the PostgreSQL data-source plug-in, beside its anchor:
// the same rows of the same server copied out raw (COPY ... TO STDOUT of the context's three
// tables over a new connection, the bytes received and dropped); and the first Commit of a whole
// context (what an import into a new context writes) beside the SQLite plug-in's into a new
// file. Both need a server: the
// variable CF_TEST_POSTGRES_URI, as plugins/postgres/tests/with_server.sh sets it; without it
// the figures are skipped.
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/plan.h"
#include "bench/profiles.h"
#include "cf/cf_handles.hpp"

namespace bench {
namespace {

using Component = VizAru::IUserProfileComponent;

const char* server_uri()
{
    const char* uri = std::getenv("CF_TEST_POSTGRES_URI");
    return uri != nullptr && *uri != '\0' ? uri : nullptr;
}

bool skipped_without_server(benchmark::State& state)
{
    if (!std::ifstream(module_file("userprofile_postgres")).good()) {
        state.SkipWithError((std::string(kNotBuilt) + "userprofile_postgres").c_str());
        return true;
    }
    if (server_uri() == nullptr) {
        state.SkipWithError((std::string(kNotBuilt) + "a server (CF_TEST_POSTGRES_URI)").c_str());
        return true;
    }
    return false;
}

// Each size's context under a name of its own, so that one server holds them all.
std::u16string context_of(int users)
{
    const std::string digits = std::to_string(users);
    return u"BenchServer" + std::u16string(digits.begin(), digits.end());
}

// The whole context written once per size by the plug-in itself; false when it could not be.
bool context_stored(int users)
{
    static std::mutex mutex;
    static std::map<int, bool> stored;
    std::lock_guard<std::mutex> guard(mutex);
    if (const auto found = stored.find(users); found != stored.end()) return found->second;
    use_postgres_source(server_uri());
    auto component = create_component();
    const cf::unique_string context = framework_string(context_of(users));
    const bool written = component && component->Initialize(context.get()) == RESULT_OK &&
                         CF_SUCCEEDED(add_all(*component, context.get(), profiles_for(users).plant)) &&
                         component->Commit(context.get()) == RESULT_OK;
    stored[users] = written;
    return written;
}

struct ConnectionClose {
    void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
struct ResultClear {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;
using Result = std::unique_ptr<PGresult, ResultClear>;

// Copies one statement's rows out and drops them; the bytes received, or -1 on failure.
long long copy_out(PGconn* connection, const std::string& sql)
{
    Result started(PQexec(connection, sql.c_str()));
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT) return -1;
    long long bytes = 0;
    for (;;) {
        char* row = nullptr;
        const int length = PQgetCopyData(connection, &row, 0);
        if (length < 0) break;
        bytes += length;
        PQfreemem(row);
    }
    for (Result end(PQgetResult(connection)); end; end.reset(PQgetResult(connection)))
        if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) return -1;
    return bytes;
}

// The raw read: connect, find the context's id, copy its three tables' rows out, as text (the
// default, bytea written in hex) or in the binary form.
bool copy_context(int users, bool binary)
{
    const Connection connection(PQconnectdb(server_uri()));
    if (PQstatus(connection.get()) != CONNECTION_OK) return false;
    std::u16string folded = context_of(users);
    for (char16_t& unit : folded)
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    const char* values[] = {reinterpret_cast<const char*>(folded.data())};
    const int lengths[] = {static_cast<int>(folded.size() * sizeof(char16_t))};
    const int formats[] = {1};
    const Result found(PQexecParams(connection.get(), "SELECT id FROM userprofile.contexts WHERE folded_name = $1", 1,
                                    nullptr, values, lengths, formats, 0));
    if (PQresultStatus(found.get()) != PGRES_TUPLES_OK || PQntuples(found.get()) != 1) return false;
    const std::string id = PQgetvalue(found.get(), 0, 0);
    const std::string where = " WHERE context_id = " + id + ") TO STDOUT" + (binary ? " WITH (FORMAT binary)" : "");
    return copy_out(connection.get(), "COPY (SELECT user_name FROM userprofile.users" + where) >= 0 &&
           copy_out(connection.get(), "COPY (SELECT user_name, key_name FROM userprofile.user_keys" + where) >= 0 &&
           copy_out(connection.get(), "COPY (SELECT user_name, key_name, value_text FROM userprofile.key_values" + where) > 0;
}

void copy_figure(int users, bool binary)
{
    add_figure(Figure{figure_id("raw_postgres", binary ? "copy_out_binary" : "copy_out", users),
                      binary ? "raw PostgreSQL: COPY the rows TO STDOUT, binary" : "raw PostgreSQL: COPY the rows TO STDOUT",
                      users, Measure::time_per_op, binary ? figure_id("raw_postgres", "copy_out", users) : "", ""},
               [users, binary](benchmark::State& state) {
                   if (skipped_without_server(state)) return;
                   if (!context_stored(users)) {
                       state.SkipWithError("the plug-in could not write the context");
                       return;
                   }
                   for (auto _ : state) {
                       const auto start = std::chrono::steady_clock::now();
                       const bool copied = copy_context(users, binary);
                       state.SetIterationTime(seconds_since(start));
                       if (!copied) {
                           state.SkipWithError("the rows could not be copied out");
                           break;
                       }
                   }
               })
        ->UseManualTime();
}

void server_figures(int users, const Plan& plan)
{
    copy_figure(users, false);
    copy_figure(users, true);
    add_figure(Figure{figure_id("postgres_source", "initialize", users), "PostgreSQL plug-in: Initialize, whole context",
                      users, Measure::time_per_op, figure_id("raw_postgres", "copy_out", users),
                      users == plan.main_users ? "<= 1.2" : ""},
               [users](benchmark::State& state) {
                   if (skipped_without_server(state)) return;
                   if (!context_stored(users)) {
                       state.SkipWithError("the plug-in could not write the context");
                       return;
                   }
                   const cf::unique_string context = framework_string(context_of(users));
                   for (auto _ : state) {
                       auto component = create_component();
                       use_postgres_source(server_uri());
                       const auto start = std::chrono::steady_clock::now();
                       const CFRESULT initialized = component->Initialize(context.get());
                       state.SetIterationTime(seconds_since(start));
                       if (initialized != RESULT_OK) {
                           state.SkipWithError("Initialize failed");
                           break;
                       }
                   }
               })
        ->UseManualTime();
}

// Each iteration: a new context of its own name filled off the clock, then its first Commit timed.
void commit_figure(int users, const Plan& plan)
{
    add_figure(Figure{figure_id("postgres_source", "commit_whole", users),
                      "PostgreSQL plug-in: Commit, whole context (new context)", users, Measure::time_per_op,
                      figure_id("sqlite_source", "commit_whole", users), users == plan.main_users ? "<= 2" : ""},
               [users](benchmark::State& state) {
                   if (skipped_without_server(state)) return;
                   const Profiles& p = profiles_for(users);
                   static int serial = 0;
                   for (auto _ : state) {
                       const std::string digits = std::to_string(++serial);
                       const cf::unique_string context =
                           framework_string(context_of(users) + u"Commit" + std::u16string(digits.begin(), digits.end()));
                       use_postgres_source(server_uri());
                       auto component = create_component();
                       if (!component || component->Initialize(context.get()) != RESULT_OK ||
                           CF_FAILED(add_all(*component, context.get(), p.plant))) {
                           state.SkipWithError("the context could not be filled");
                           break;
                       }
                       const auto start = std::chrono::steady_clock::now();
                       const CFRESULT committed = component->Commit(context.get());
                       state.SetIterationTime(seconds_since(start));
                       if (committed != RESULT_OK) {
                           state.SkipWithError("Commit failed");
                           break;
                       }
                   }
               })
        ->UseManualTime();
}

}  // namespace

void add_postgres_figures(const Plan& plan)
{
    for (const int users : plan.sizes) {
        server_figures(users, plan);
        commit_figure(users, plan);
    }
}

}  // namespace bench

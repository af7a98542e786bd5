// One operator station of the multi-station run, as a process of its own:
//
//   postgres_station merge|replace STATION ROUNDS CONTEXT
//
// merge: each round is a component of its own (Initialize loads, Commit saves) whose data source
// is the plug-in that CF_PLUGIN_USERPROFILESOURCE names. replace: each round reads the whole
// context and writes it back whole, in one transaction on the connection string in
// CF_TEST_STATION_CONNECTION, the way that loses what others committed in between.
// Prints one line: "station N: commits C retries R failures F".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cf/cf_trace.h"
#include "plugins/postgres/tests/station_rounds.h"
#include "tests/support/component_host.h"

namespace {

using namespace postgres_test;
using support::Str;

struct Figures {
    int commits = 0;
    int retries = 0;
    int failures = 0;
};

// A failed Initialize or Commit is tried again a few times: the component keeps the round's
// changes in memory meanwhile.
constexpr int kTries = 5;

CFRESULT change(const cf::com_ptr<VizAru::IUserProfileComponent>& host, const std::u16string& context, const Change& c)
{
    CfVariant value = support::string_variant(c.value.c_str());
    const CFRESULT result = c.add ? host->Add(Str(context), Str(c.user), Str(c.key), &value)
                                  : host->Remove(Str(context), Str(c.user), Str(c.key), &value);
    (void)CfVariantClear(&value);
    return result;
}

bool merge_round(int station, int round, const std::u16string& context, Figures& figures)
{
    const auto host = support::create_component();
    bool initialised = false;
    for (int i = 0; i < kTries && !initialised; ++i) {
        initialised = CF_SUCCEEDED(host->Initialize(Str(context)));
        if (!initialised) ++figures.failures;
    }
    if (!initialised) return false;
    for (const Change& c : round_changes(station, round))
        if (CF_FAILED(change(host, context, c))) return false;
    for (int i = 0; i < kTries; ++i) {
        if (CF_SUCCEEDED(host->Commit(Str(context)))) {
            ++figures.commits;
            return true;
        }
        ++figures.failures;
    }
    return false;
}

void replace_round(StoredServer& server, int station, int round, const std::u16string& folded, Figures& figures)
{
    if (!server.execute("BEGIN")) {
        ++figures.failures;
        return;
    }
    Users users = server.context(folded).value_or(Users{});
    for (const Change& c : round_changes(station, round)) apply(users, c);
    // What a station does between reading and writing: the window in which others commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The writes take turns on the context row, so that the replaces do not trip over one
    // another's rows; what was read before stays stale all the same.
    const bool locked = server.query("SELECT 'locked' FROM userprofile.contexts WHERE folded_name = $1 FOR UPDATE",
                                     {folded})
                            .has_value();
    if (locked && server.replace_context(folded, users) && server.execute("COMMIT")) {
        ++figures.commits;
    } else {
        ++figures.failures;
        (void)server.execute("ROLLBACK");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s merge|replace STATION ROUNDS CONTEXT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int station = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    const std::string name = argv[4];
    const std::u16string context(name.begin(), name.end());
    Figures figures;
    int status = 0;

    if (mode == "merge") {
        (void)support::component_module();
        const support::TraceCapture trace;
        trace_set_level(3);
        for (int round = 0; round < rounds; ++round)
            if (!merge_round(station, round, context, figures)) status = 1;
        for (const auto& line : trace.lines())
            if (line.category == "Core/UserProfilePostgres" && line.level == 3 &&
                line.message.find("retrying") != std::string::npos)
                ++figures.retries;
    } else if (mode == "replace") {
        const char* connection = std::getenv("CF_TEST_STATION_CONNECTION");
        StoredServer server(connection != nullptr ? connection : "");
        if (!server.connected()) {
            std::fprintf(stderr, "station %d: %s\n", station, server.error().c_str());
            return 1;
        }
        // Context names of the run are lower-case ASCII: the folded name is the name.
        for (int round = 0; round < rounds; ++round) replace_round(server, station, round, context, figures);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("station %d: commits %d retries %d failures %d\n", station, figures.commits, figures.retries,
                figures.failures);
    return status;
}

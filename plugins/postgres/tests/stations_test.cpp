// Eight stations, each a process of its own, commit overlapping and disjoint changes to one
// context at the same time. With the plug-in the context ends as exactly the union the model
// computes; the control run, a plain whole-context replace, loses updates, which shows that the
// comparison can see them. Figures go to standard output on lines starting "figure: ".
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "plugins/postgres/tests/postgres_fixture.h"
#include "plugins/postgres/tests/station_rounds.h"

namespace postgres_test {
namespace {

using support::Str;

constexpr int kStations = 8;
constexpr int kRounds = 40;         // per station
constexpr int kControlRounds = 25;  // per station, replacing the whole context

struct RunFigures {
    int commits = 0;
    int retries = 0;
    int failures = 0;
    int finished = 0;  // stations that printed their figures
};

// Starts every station at once, then waits for all and adds up what they printed.
RunFigures run_stations(const std::string& mode, int rounds, const std::string& context)
{
    struct PipeCloser {
        void operator()(std::FILE* pipe) const noexcept { (void)pclose(pipe); }
    };
    std::vector<std::unique_ptr<std::FILE, PipeCloser>> stations;
#ifdef _WIN32
    // popen runs the command through cmd, which quotes with double quotes.
    const std::string program = "\"" + support::bin_dir() + "\\postgres_station.exe\"";
#else
    const std::string program = "'" + support::bin_dir() + "/postgres_station'";
#endif
    for (int station = 0; station < kStations; ++station) {
        const std::string command =
            program + " " + mode + " " + std::to_string(station) + " " + std::to_string(rounds) + " " + context;
        stations.emplace_back(popen(command.c_str(), "r"));
        EXPECT_TRUE(stations.back()) << command;
    }
    RunFigures figures;
    for (auto& pipe : stations) {
        if (!pipe) continue;
        int station = 0;
        int commits = 0;
        int retries = 0;
        int failures = 0;
        if (std::fscanf(pipe.get(), "station %d: commits %d retries %d failures %d", &station, &commits, &retries,
                        &failures) == 4) {
            ++figures.finished;
            figures.commits += commits;
            figures.retries += retries;
            figures.failures += failures;
        }
        pipe.reset();
    }
    return figures;
}

// Values the model holds that the context lacks, and values the context holds that the model
// removed: every one an update that a commit undid.
int lost_updates(const Users& expected, const Users& stored)
{
    int lost = 0;
    const auto values_at = [](const Users& users, const std::u16string& user, const std::u16string& key) {
        const auto found = users.find(user);
        if (found == users.end()) return Values{};
        const auto values = found->second.find(key);
        return values != found->second.end() ? values->second : Values{};
    };
    for (const auto& [user, keys] : expected)
        for (const auto& [key, values] : keys) {
            const Values there = values_at(stored, user, key);
            for (const auto& value : values) lost += there.count(value) == 0 ? 1 : 0;
        }
    for (const auto& [user, keys] : stored)
        for (const auto& [key, values] : keys) {
            const Values wanted = values_at(expected, user, key);
            for (const auto& value : values) lost += wanted.count(value) == 0 ? 1 : 0;
        }
    return lost;
}

TEST_F(PostgresSourceTest, EightStationsCommittingOneContextLoseNoUpdate)
{
    // The stations meet an empty database: they make the schema and the context between them.
    const RunFigures merged = run_stations("merge", kRounds, "line1");
    const Users expected = expected_context(kStations, kRounds);
    const Users stored_merged = stored().context(u"line1").value_or(Users{});
    const int lost = lost_updates(expected, stored_merged);
    std::printf("figure: stations %d\n", kStations);
    std::printf("figure: rounds %d\n", kStations * kRounds);
    std::printf("figure: commits %d\n", merged.commits);
    std::printf("figure: retries %d\n", merged.retries);
    std::printf("figure: failed calls tried again %d\n", merged.failures);
    std::printf("figure: lost updates %d\n", lost);

    // The control stations write rows only: the context is there before they start.
    {
        Host seeding = host_with(u"line2");
        ASSERT_EQ(seeding->Commit(Str(u"line2")), RESULT_OK);
    }
    set_variable("CF_TEST_STATION_CONNECTION", connection_with_password);
    const RunFigures replaced = run_stations("replace", kControlRounds, "line2");
    const Users stored_replaced = stored().context(u"line2").value_or(Users{});
    const int control_lost = lost_updates(expected_context(kStations, kControlRounds), stored_replaced);
    std::printf("figure: control (whole-context replace) rounds %d commits %d failed %d lost updates %d\n",
                kStations * kControlRounds, replaced.commits, replaced.failures, control_lost);
    std::fflush(stdout);

    EXPECT_EQ(merged.finished, kStations);
    EXPECT_EQ(merged.commits, kStations * kRounds) << "every round committed";
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(same_users(expected, stored_merged));
    EXPECT_EQ(replaced.finished, kStations);
    EXPECT_GT(control_lost, 0) << "the control run lost nothing: the comparison cannot be trusted";
}

}  // namespace
}  // namespace postgres_test

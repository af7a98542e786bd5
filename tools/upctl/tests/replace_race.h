// Two full restores (import --replace) of one context started at the same moment, round after
// round, against any data source: the context must end as exactly one of the two files, never a
// mix of both, and each process must either succeed or fail with one clear line. Used by the
// SQLite suite and by the server suite.
#ifndef UPCTL_TESTS_REPLACE_RACE_H
#define UPCTL_TESTS_REPLACE_RACE_H

#include <future>
#include <string>

#include "tools/upctl/tests/upctl_process.h"

namespace upctl_test {

// `count` users from number `first` on, each with two keys whose values name `tag`, so that a
// user both files hold tells which file it came from.
inline nlohmann::json race_users(int first, int count, const std::string& tag)
{
    nlohmann::json users = nlohmann::json::object();
    for (int i = first; i < first + count; ++i)
        users["user" + std::to_string(i)] = {{"color", {tag}}, {"size", {tag + std::to_string(i)}}};
    return users;
}

// `source` names the data source and the context (e.g. --db FILE --context C); the files go to
// `folder`. The two files overlap by half; the context also holds a user of neither before
// each round, which a restore must take away.
inline void race_replaces(const Args& source, const std::string& context, const TempFolder& folder, int rounds,
                          int users)
{
    const nlohmann::json files[2] = {race_users(0, users, "first"), race_users(users / 2, users, "second")};
    const std::string names[2] = {folder.file("first.json"), folder.file("second.json")};
    for (int i = 0; i < 2; ++i) write_file(names[i], nlohmann::json({{"context", context}, {"users", files[i]}}).dump());
    const auto with = [&](Args more) {
        Args args = source;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(succeeds(run_upctl(with({"add", "stranger", "note", "round" + std::to_string(round)}))));
        std::future<Finished> runs[2];
        for (int i = 0; i < 2; ++i)
            runs[i] = std::async(std::launch::async, [&, i] { return run_upctl(with({"import", "--replace", names[i]})); });
        const Finished done[2] = {runs[0].get(), runs[1].get()};
        for (const Finished& run : done)
            EXPECT_TRUE(run.status == 0 || message_lines(run.err).size() == 1)
                << "a failure says why in one line: " << run.status << "\n" << run.err;
        const Finished exported = run_upctl(with({"export", "--json"}));
        ASSERT_TRUE(succeeds(exported));
        const nlohmann::json stored = nlohmann::json::parse(exported.out, nullptr, false);
        ASSERT_TRUE(stored.is_object() && stored.contains("users")) << exported.out;
        const nlohmann::json& held = stored["users"];
        const bool first = held == files[0], second = held == files[1];
        ASSERT_TRUE(first || second) << "the context is neither file but " << held.size() << " users";
        EXPECT_EQ(done[first ? 0 : 1].status, 0) << "the file in place is that of a restore that succeeded";
    }
}

}  // namespace upctl_test

#endif  // UPCTL_TESTS_REPLACE_RACE_H

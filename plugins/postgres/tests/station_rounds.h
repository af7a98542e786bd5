// What every station of the multi-station run does in each round, and what the context must
// hold once all rounds of all stations are committed: the model the stored context is held to.
#ifndef USERPROFILE_POSTGRES_TESTS_STATION_ROUNDS_H
#define USERPROFILE_POSTGRES_TESTS_STATION_ROUNDS_H

#include <string>
#include <vector>

#include "plugins/postgres/tests/stored_server.h"

namespace postgres_test {

struct Change {
    bool add;  // else the value is removed
    std::u16string user;
    std::u16string key;
    std::u16string value;
};

// Station `station`'s round `round`: a value of its own under the user all stations share, one
// under a user of its own, the one value every station adds, and every fourth round the removal
// of its shared value of the round before.
inline std::vector<Change> round_changes(int station, int round)
{
    const auto text = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
    const std::u16string own = text("s" + std::to_string(station) + "-" + std::to_string(round));
    std::vector<Change> changes{{true, u"shared", u"log", own},
                                {true, text("station" + std::to_string(station)), u"rounds", text(std::to_string(round))},
                                {true, u"shared", u"tags", u"common"}};
    if (round % 4 == 3)
        changes.push_back({false, u"shared", u"log", text("s" + std::to_string(station) + "-" + std::to_string(round - 1))});
    return changes;
}

inline void apply(Users& users, const Change& change)
{
    if (change.add)
        users[change.user][change.key].insert(change.value);
    else if (users.count(change.user) != 0 && users[change.user].count(change.key) != 0)
        users[change.user][change.key].erase(change.value);
}

// The context after every round of every station, in any order: the stations' changes never
// touch one another's values, so the order does not matter.
inline Users expected_context(int stations, int rounds)
{
    Users users;
    for (int station = 0; station < stations; ++station)
        for (int round = 0; round < rounds; ++round)
            for (const Change& change : round_changes(station, round)) apply(users, change);
    return users;
}

}  // namespace postgres_test

#endif  // USERPROFILE_POSTGRES_TESTS_STATION_ROUNDS_H

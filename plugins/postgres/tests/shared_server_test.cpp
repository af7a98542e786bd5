// Several stations on one database: each commit applies only that station's own changes since it
// last loaded or committed, so that no station undoes what another committed meanwhile.
#include "plugins/postgres/tests/postgres_fixture.h"

namespace postgres_test {
namespace {

using support::Str;

enum class Act { open, add, update, remove_value, remove_key, remove_user, commit };

struct Step {
    char host;  // 'S' seeds, 'A' and 'B' are the two hosts under test
    Act act;
    const char16_t* user = nullptr;
    const char16_t* key = nullptr;
    const char16_t* value = nullptr;
};

CFRESULT run(const Host& host, const char16_t* context, const Step& step)
{
    switch (step.act) {
    case Act::open: return RESULT_FAIL;  // handled by the caller
    case Act::add: return add(host, context, step.user, step.key, step.value);
    case Act::update: return update(host, context, step.user, step.key, step.value);
    case Act::remove_value: return remove_value(host, context, step.user, step.key, step.value);
    case Act::remove_key: return host->RemoveKey(Str(context), Str(step.user), Str(step.key));
    case Act::remove_user: return host->RemoveUser(Str(context), Str(step.user));
    case Act::commit: return host->Commit(Str(context));
    }
    return RESULT_FAIL;
}

// alice/color = blue, committed by the seeding host.
std::vector<Step> seeded(std::vector<Step> then, std::vector<const char16_t*> colors = {u"blue"})
{
    std::vector<Step> steps{{'S', Act::open}};
    for (const char16_t* color : colors) steps.push_back({'S', Act::add, u"alice", u"color", color});
    steps.push_back({'S', Act::commit});
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

TEST_F(PostgresSourceTest, StationsSharingADatabaseKeepEachOthersChanges)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Users expected;
    };
    const Case cases[] = {
        {"different users",
         {{'A', Act::open}, {'B', Act::open}, {'A', Act::add, u"alice", u"color", u"blue"},
          {'B', Act::add, u"bob", u"size", u"10"}, {'A', Act::commit}, {'B', Act::commit}},
         {{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"size", {u"10"}}}}}},
        {"different keys of one user",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::add, u"alice", u"size", u"10"},
                 {'B', Act::add, u"alice", u"shape", u"round"}, {'B', Act::commit}, {'A', Act::commit}}),
         {{u"alice", {{u"color", {u"blue"}}, {u"size", {u"10"}}, {u"shape", {u"round"}}}}}},
        {"different values of one key",
         {{'A', Act::open}, {'B', Act::open}, {'A', Act::add, u"alice", u"colors", u"red"},
          {'B', Act::add, u"alice", u"colors", u"green"}, {'A', Act::commit}, {'B', Act::commit}},
         {{u"alice", {{u"colors", {u"green", u"red"}}}}}},
        {"a removed user keeps the key another host added meanwhile",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"size", u"10"}, {'B', Act::commit},
                 {'A', Act::remove_user, u"alice"}, {'A', Act::commit}}),
         {{u"alice", {{u"size", {u"10"}}}}}},
        {"a removed key keeps the value another host added meanwhile",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"color", u"red"}, {'B', Act::commit},
                 {'A', Act::remove_key, u"alice", u"color"}, {'A', Act::commit}}),
         {{u"alice", {{u"color", {u"red"}}}}}},
        {"each host's removed value goes, the key stays",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::remove_value, u"alice", u"color", u"blue"},
                 {'B', Act::remove_value, u"alice", u"color", u"red"}, {'A', Act::commit}, {'B', Act::commit}},
                {u"blue", u"red"}),
         {{u"alice", {{u"color", {}}}}}},
        {"a host that did not touch a user does not bring it back",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::remove_user, u"alice"}, {'A', Act::commit},
                 {'B', Act::add, u"bob", u"x", u"1"}, {'B', Act::commit}}),
         {{u"bob", {{u"x", {u"1"}}}}}},
        {"a value added under a user removed meanwhile brings the user back with that value only",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::remove_user, u"alice"}, {'A', Act::commit},
                 {'B', Act::add, u"alice", u"size", u"10"}, {'B', Act::commit}}),
         {{u"alice", {{u"size", {u"10"}}}}}},
        // B opened before blue existed, A after: A's removal and B's addition of the same value.
        {"a tie on one value: the later commit adds it",
         {{'B', Act::open}, {'S', Act::open}, {'S', Act::add, u"alice", u"color", u"blue"}, {'S', Act::commit},
          {'A', Act::open}, {'A', Act::remove_key, u"alice", u"color"}, {'B', Act::add, u"alice", u"color", u"blue"},
          {'A', Act::commit}, {'B', Act::commit}},
         {{u"alice", {{u"color", {u"blue"}}}}}},
        {"a tie on one value: the later commit removes it",
         {{'B', Act::open}, {'S', Act::open}, {'S', Act::add, u"alice", u"color", u"blue"}, {'S', Act::commit},
          {'A', Act::open}, {'A', Act::remove_key, u"alice", u"color"}, {'B', Act::add, u"alice", u"color", u"blue"},
          {'B', Act::commit}, {'A', Act::commit}},
         {}},
        // Update is RemoveKey and Add: each host replaces only the value it had seen.
        {"concurrent updates of one key keep both new values",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::update, u"alice", u"color", u"red"},
                 {'B', Act::update, u"alice", u"color", u"green"}, {'A', Act::commit}, {'B', Act::commit}}),
         {{u"alice", {{u"color", {u"green", u"red"}}}}}},
        {"a second commit applies only what changed since the first",
         {{'A', Act::open}, {'A', Act::add, u"alice", u"color", u"blue"}, {'A', Act::commit}, {'B', Act::open},
          {'B', Act::add, u"alice", u"color", u"red"}, {'B', Act::commit}, {'A', Act::remove_value, u"alice", u"color", u"blue"},
          {'A', Act::commit}},
         {{u"alice", {{u"color", {u"red"}}}}}},
    };

    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string context = u"plant" + std::u16string(1, static_cast<char16_t>(u'a' + serial++));
        std::map<char, Host> hosts;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            if (step.act == Act::open)
                hosts[step.host] = host_with(context.c_str());
            else
                ASSERT_EQ(run(hosts[step.host], context.c_str(), step), RESULT_OK);
        }
        hosts.clear();

        const auto stored_context = stored().context(context);
        ASSERT_TRUE(stored_context.has_value());
        EXPECT_TRUE(same_users(c.expected, *stored_context));
        // And a host that loads the context now sees exactly that.
        Host reader = host_with(context.c_str());
        Users loaded;
        for (const auto& [user, keys] : c.expected) loaded[user] = profile_of(reader, context.c_str(), user.c_str());
        EXPECT_TRUE(same_users(c.expected, loaded));
    }
}

}  // namespace
}  // namespace postgres_test

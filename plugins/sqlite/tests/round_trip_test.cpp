// Profiles committed by one host come back exactly to the next: every text, every shape. The
// tables are those every data source passes (plugins/common/tests/shared_cases.cpp); this file
// adds the SQL text aimed at this plug-in's own tables.
#include <cstdlib>
#include <map>
#include <string>

#include "plugins/sqlite/tests/sqlite_fixture.h"

namespace sqlite_test {
namespace {

TEST_F(SqliteSourceTest, EveryTextRoundTripsExactly)
{
    check_every_text_round_trips({
        {"SQL text", u"ctx'); drop table contexts;--", u"robert'); DROP TABLE users;--",
         u"\"key\"; DELETE FROM key_values",
         {u"'; DROP TABLE contexts; --", u"SELECT * FROM users WHERE 1=1 OR ''=''", u"?1 ?2 :name @x $y %_\\",
          u"\"quoted\" 'single' `back`"}},
    });
}

TEST_F(SqliteSourceTest, KeysWithoutValuesAndUsersWithoutKeysPersist)
{
    check_keys_without_values_and_users_without_keys_persist();
}

TEST_F(SqliteSourceTest, OneCommitOfInterleavedChangesIsStoredInOrder)
{
    check_one_commit_of_interleaved_changes_is_stored_in_order();
}

TEST_F(SqliteSourceTest, AContextNeverStoredLoadsEmptyAndCommitsEmpty)
{
    check_a_context_never_stored_loads_empty_and_commits_empty();
}

TEST_F(SqliteSourceTest, ContextsMatchInAnyLetterCaseAndKeepTheLastCommittedName)
{
    check_contexts_match_in_any_letter_case();
}

// Rows whose user or key row is missing (a file written by hand, or by an older tool) load under
// their user and key on both roads: through the rows the plug-in hands over, and through a tree.
TEST_F(SqliteSourceTest, RowsWithoutTheirUserOrKeyRowLoadAlikeOnBothRoads)
{
    {
        Host writer = host_with(u"plant1");
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(writer->Commit(support::Str(u"plant1")), RESULT_OK);
    }
    {
        StoredFile file(database);
        // "o"/"k" = "v" with neither a user nor a key row; "p"/"k" with no user row; both sorting
        // around "alice" so that the three tables interleave.
        ASSERT_TRUE(file.execute("INSERT INTO key_values SELECT id, X'6F00', X'6B00', X'7600' FROM contexts;"
                                 "INSERT INTO user_keys SELECT id, X'7000', X'6B00' FROM contexts;"
                                 "INSERT INTO key_values SELECT id, X'6100', X'6B00', X'7700' FROM contexts;"));
    }
    const Keys alice{{u"color", {u"blue"}}};
    const std::map<std::u16string, Keys> expected{
        {u"a", {{u"k", {u"w"}}}}, {u"alice", alice}, {u"o", {{u"k", {u"v"}}}}, {u"p", {{u"k", {}}}}};

    const char* direct = std::getenv("CF_PLUGIN_USERPROFILESOURCE");
    ASSERT_NE(direct, nullptr);
    const std::string plugin = direct;
    for (const bool trees : {false, true}) {
        SCOPED_TRACE(trees ? "whole trees" : "rows");
        if (trees) {
            set_variable("CF_PLUGIN_USERPROFILESOURCEBEHINDTREES", plugin);
            set_variable("CF_PLUGIN_USERPROFILESOURCE", support::module_file("userprofile_tree_only") +
                                                            "|{3E81C0A5-92D4-4F6B-B7A3-1C5E8D0F2A69}|UserProfileSourceBehindTrees");
        }
        Host reader = host_with(u"plant1");
        for (const auto& [user, keys] : expected) EXPECT_EQ(profile_of(reader, u"plant1", user.c_str()), keys) << support::utf8(user);
    }
    set_variable("CF_PLUGIN_USERPROFILESOURCE", plugin);
}

}  // namespace
}  // namespace sqlite_test

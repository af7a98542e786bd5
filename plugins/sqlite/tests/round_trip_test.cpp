// Profiles committed by one host come back exactly to the next: every text, every shape. The
// tables are those every data source passes (plugins/common/tests/shared_cases.cpp); this file
// adds the SQL text aimed at this plug-in's own tables.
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

}  // namespace
}  // namespace sqlite_test

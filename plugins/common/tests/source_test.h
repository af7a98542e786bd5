// What the data-source plug-ins' tests share: the profile operations as a test calls them, text
// for failure messages, and a fixture base whose hosts (components) use the plug-in under test,
// that proves nothing leaked by the end of every test and that runs the case tables both
// plug-ins must pass against the store each plug-in's fixture looks into.
#ifndef USERPROFILE_COMMON_TESTS_SOURCE_TEST_H
#define USERPROFILE_COMMON_TESTS_SOURCE_TEST_H

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/common/tests/profiles.h"
#include "tests/support/component_host.h"

namespace source_test {

class Station;  // sync_station.h
using Host = cf::com_ptr<VizAru::IUserProfileComponent>;

// Text for failure messages: printable ASCII as it is, everything else as \uXXXX.
std::string describe(const std::u16string& text);
std::string describe(const Users& users);
::testing::AssertionResult same_users(const Users& expected, const Users& actual);
// A text of exactly these 16-bit units, lone surrogates and NUL included.
std::u16string units(std::initializer_list<char16_t> list);

// A row of a store's readable view (context, user, key, value) as its own tools show it: each
// column's UTF-8 text, NULL as nothing.
using ViewRow = std::vector<std::optional<std::string>>;
// Whether `shown` holds exactly the rows of `expected`, in any order.
::testing::AssertionResult same_rows(std::vector<ViewRow> expected, std::vector<ViewRow> shown);

// What a tree of map objects in the profile exchange shape holds.
Users users_in(const CfVariant& tree);

// The profile operations as a test calls them; every variant made is cleared again.
CFRESULT add(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
             const std::u16string& value);
CFRESULT remove_value(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
                      const std::u16string& value);
CFRESULT update(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
                const std::u16string& value);
// The values of a key as Read answers them (empty on failure, with the result in `result`).
Values read(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
            CFRESULT* result = nullptr);
// One user's whole profile as ReadAll answers it.
Keys profile_of(const Host& host, const char16_t* context, const char16_t* user, CFRESULT* result = nullptr);

// One case of the round-trip table: what one host commits under one key of one user.
struct TextCase {
    const char* name;
    const char16_t* context;  // lower-case ASCII: its folded form is itself
    std::u16string user;
    std::u16string key;
    Values values;
};

// What every plug-in test ends with: no leaked string or array, and every environment variable
// it set back as it was.
class CheckedTest : public ::testing::Test {
protected:
    // A trace capture at level 4 and the live strings and arrays at the start; at the end, that
    // none leaked (when the test got as far as starting), then the variables restored.
    void start_checks();
    void finish_checks();
    void restore_variables();

    // Sets an environment variable for the rest of the test; the old value comes back after it.
    void set_variable(const char* name, const std::optional<std::string>& value);
    // Only notes the variable's value now, to be restored after the test.
    void keep_variable(const char* name);

    std::unique_ptr<support::TraceCapture> trace;

private:
    std::map<std::string, std::optional<std::string>> saved_variables_;
    uint32_t strings_at_start_ = 0;
    uint32_t arrays_at_start_ = 0;
};

// A data-source plug-in as its tests name it.
struct SourcePlugin {
    const char* module;         // built beside the tests, e.g. "userprofile_sqlite"
    const CfGuid* class_id;
    const char* class_id_text;  // in braces, as a registry value names it
    const char* category;       // of its trace engine, e.g. "Core/UserProfileSqlite"
};

// The value of the data-source key that makes hosts use `plugin` with `creation` (none: no
// creation string at all).
std::string plugin_value(const SourcePlugin& plugin, const std::optional<std::string>& creation);
// A new instance of `plugin` with `creation`, made through the module's entry point (the module
// loaded once and kept for the rest of the run).
cf::com_ptr<IUserProfileDatasource> instance_of(const SourcePlugin& plugin, const std::u16string& creation);

class SourceTest : public CheckedTest {
protected:
    explicit SourceTest(const SourcePlugin& plugin) : plugin_(plugin), category_(plugin.category) {}

    // Hosts create their plug-in from the data-source key: this plug-in with `creation`, or with
    // no creation string at all.
    void use_creation_string(const std::optional<std::string>& creation);
    // A new instance of the plug-in with `creation`, made through the module's entry point.
    cf::com_ptr<IUserProfileDatasource> instance_with(const std::u16string& creation);

    // A new component, a host of its own with a plug-in instance of its own, whose Initialize
    // of `context` answered `expected`.
    Host host_with(const char16_t* context, CFRESULT expected = RESULT_OK);
    // Level-2 lines of the plug-in's own trace engine.
    std::vector<support::TraceLine> source_failures() const;
    // The plug-in's level-2 lines, one to a line, for failure messages.
    std::string failure_lines() const;
    // A level-2 line of the plug-in that contains every one of `parts`.
    ::testing::AssertionResult failure_traced(const std::vector<std::string>& parts) const;

    // A new instance of the plug-in on the fixture's store, made through the module's entry point.
    virtual cf::com_ptr<IUserProfileDatasource> new_instance() = 0;

    // The plug-in's store as the test's own connection sees it, committed.
    virtual std::optional<Users> stored_context(const std::u16string& folded) = 0;
    virtual std::vector<std::u16string> stored_context_names() = 0;
    // Adds a user row without keys to the context stored under `folded`.
    virtual ::testing::AssertionResult add_stored_user(const std::u16string& folded, const std::u16string& user) = 0;
    // The revision records of the one stored context, each row's columns joined by a space:
    // its revision and pruned-through revision; the oldest and newest revision recorded and
    // how many; how many user records there are.
    virtual std::vector<std::string> stored_revision_records() = 0;
    // Every row of the store's readable view.
    virtual std::vector<ViewRow> view_rows() = 0;
    // What the plug-in never writes but a store may hold, added to the one stored context: a
    // user "a", NUL, "b" with a key of "k" and a trailing odd byte 0x79, holding the empty value.
    virtual ::testing::AssertionResult add_stored_broken_units() = 0;

    // The case tables both plug-ins pass; each plug-in's test of that name runs one.
    // Several hosts on one store: each commit applies only that host's own changes since it last
    // loaded or committed, so that no host undoes what another committed meanwhile.
    void check_hosts_keep_each_others_changes();
    // Stations that see each other's commits: Refresh keeps the host's own uncommitted changes on
    // top of what others committed; WaitForChange wakes for other hosts' commits only.
    void check_hosts_see_each_others_commits_after_a_refresh();
    void check_a_waiting_host_wakes_for_another_hosts_commit_only();
    // Every text comes back exactly, the shared cases and then `own` (the plug-in's SQL text).
    void check_every_text_round_trips(const std::vector<TextCase>& own);
    void check_keys_without_values_and_users_without_keys_persist();
    void check_one_commit_of_interleaved_changes_is_stored_in_order();
    void check_a_context_never_stored_loads_empty_and_commits_empty();
    void check_contexts_match_in_any_letter_case();
    // The readable view shows a key without values and a user without keys with NULLs, and a
    // NUL unit and an odd byte escaped.
    void check_the_view_shows_keys_without_values_users_without_keys_and_broken_units();
    // The sync extension (plugins/common/tests/sync_cases.cpp): instances on one store are told
    // what the others committed after a revision, and woken by their commits; `label` names the
    // plug-in on the figure line of the wake-up latency.
    void check_other_instances_commits_are_read();
    void check_a_commit_of_many_users_is_read_whole();
    void check_sync_refuses_bad_input(const char* read_operation, const char* wait_operation);
    void check_waits_wake_for_other_instances_commits(const char* label);
    // 40 commits with CF_USERPROFILE_KEPT_REVISIONS=5 keep the records of the newest five only.
    void check_revision_records_are_pruned();
    // The store is taken back to an older copy (`keep` makes it, `take_back` puts it in place)
    // after a station saw a newer revision, and another commit gets that revision's number: the
    // station is woken and given the whole context, as the store holds it now.
    // The store is put back to the previous schema version as its plug-in left it (`downgrade`,
    // after two commits): a station migrates it in place, loads the profiles as they were and is
    // then told other stations' commits by revision; `check_migrated` looks at the store.
    void check_a_store_of_the_previous_version_keeps_profiles_and_revisions(const std::function<void()>& downgrade,
                                                                             const std::function<void()>& check_migrated);
    void check_a_store_taken_back_to_an_older_copy_is_read_whole(const std::function<void()>& keep,
                                                                 const std::function<void()>& take_back);
    // The same, where the station's own commits are what the store lost: it is given the whole
    // context too, also when it committed again since.
    void check_a_station_whose_own_commits_were_taken_back_reads_whole(const std::function<void()>& keep,
                                                                       const std::function<void()>& take_back);
    // The store taken back to before the context was made, twice: the station that made it
    // again in between (and so found the store gone back) is told it is gone, whole and empty.
    void check_a_context_taken_back_to_before_it_was_made_reads_empty(const std::function<void()>& keep,
                                                                      const std::function<void()>& take_back);
    // A store that fails under a reading and waiting instance: ReadChanges and WaitForChange
    // fail with a level-2 line each, and once the store is back the same commit is read and
    // waited for (nothing was counted).
    struct StoreFault {
        std::function<void(Station& reader)> after_load;  // the reader loaded revision 1
        std::function<void()> make;
        std::function<void()> mend;
        std::vector<std::string> read_line;  // parts of the level-2 line of each
        std::vector<std::string> wait_line;
    };
    void check_a_failing_store_fails_read_and_wait_and_counts_nothing(const StoreFault& fault);
    // The store holds Plant1 as the second release left it, alice/color = blue and bob/k without
    // a value: two instances load it as it was, `check_migrated` then looks at the store, and
    // the migrated context takes revisions from its first commit on.
    void check_a_store_of_version_two_is_migrated(const std::function<void()>& check_migrated);
    // The history extension (plugins/common/tests/history_cases.cpp): the kept commits listed
    // after a revision or as the newest few, with writer name, time and users; pruned ones said.
    void check_revisions_are_listed();
    void check_revision_listing_refuses_bad_input();
    // The store put back to the schema version before writer names (`downgrade`, after one
    // commit): the migrated record has an empty name, the next commit this process's name.
    void check_records_of_the_previous_version_have_no_writer_name(const std::function<void()>& downgrade);

private:
    SourcePlugin plugin_;
    std::string category_;
};

}  // namespace source_test

#endif  // USERPROFILE_COMMON_TESTS_SOURCE_TEST_H

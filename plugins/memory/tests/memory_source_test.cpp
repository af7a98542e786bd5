// The in-memory data source, a plug-in made of the skeleton and its store only, loaded as hosts
// load one (the data-source key names its module and class) and run through the case tables
// every data source passes. The module's memory is looked into through the plug-in's own
// interfaces; the cases about a store's rows (its view, its revision records, its faults and
// migrations, an empty context's row) belong to stores that have rows.
#include <random>
#include <sstream>

#include "plugins/common/tests/source_contract.h"
#include "plugins/common/tests/source_test.h"
#include "plugins/memory/memory_class.h"
#include "userprofile/change_set.h"
#include "userprofile/source_admin.h"

namespace memory_test {
namespace {

using namespace source_test;

const SourcePlugin kMemoryPlugin{"userprofile_memory", &CLSID_UserProfileMemorySource, USERPROFILE_MEMORY_CLSID_TEXT,
                                 "Core/UserProfileMemory"};

// A framework string of `text` for an operation that takes it over.
CFSTR owned(const std::u16string& text)
{
    CFSTR made = nullptr;
    EXPECT_EQ(CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), &made), RESULT_OK);
    return made;
}

class MemorySourceTest : public SourceTest {
protected:
    MemorySourceTest() : SourceTest(kMemoryPlugin) {}

    // Each test keeps its profiles on a shelf of its own, named by the creation string.
    void SetUp() override
    {
        (void)support::component_module();
        std::ostringstream unique;
        unique << "shelf-" << std::hex << std::random_device{}() << std::random_device{}();
        shelf_ = unique.str();
        use_creation_string(shelf_);
        start_checks();
    }
    void TearDown() override
    {
        finish_checks();
        restore_variables();
    }

    cf::com_ptr<IUserProfileDatasource> new_instance() override
    {
        return instance_with(std::u16string(shelf_.begin(), shelf_.end()));
    }
    // What a fresh instance loads.
    std::optional<Users> stored_context(const std::u16string& folded) override
    {
        const auto source = new_instance();
        cf::unique_variant tree;
        const CFRESULT loaded = source->Load(owned(folded), tree.get());
        EXPECT_TRUE(loaded == RESULT_OK || loaded == RESULT_NO_DATA) << CfResultName(loaded);
        if (loaded != RESULT_OK) return std::nullopt;
        return users_in(*tree.get());
    }
    // What the administration lists: the contexts that hold a user.
    std::vector<std::u16string> stored_context_names() override
    {
        const auto source = new_instance();
        cf::com_ptr<IUserProfileSourceAdmin> admin;
        EXPECT_EQ(source->QueryInterface(&IID_IUserProfileSourceAdmin, admin.put_void()), RESULT_OK);
        std::vector<std::u16string> names;
        if (!admin) return names;
        cf::unique_variant listed;
        EXPECT_EQ(admin->ListContexts(listed.get()), RESULT_OK);
        CfSafeArray* array = listed.get()->v.array;
        uint32_t dims = 0;
        const CfSafeArrayBound* bounds = nullptr;
        void* data = nullptr;
        if (array == nullptr || CF_FAILED(CfSafeArrayGetBounds(array, &dims, &bounds)) || dims != 1 ||
            CF_FAILED(CfSafeArrayAccessData(array, &data)))
            return names;
        for (uint32_t i = 0; data != nullptr && i < bounds[0].count; ++i)
            names.push_back(cf::text_of(static_cast<CFSTR*>(data)[i]));
        (void)CfSafeArrayUnaccessData(array);
        return names;
    }
    // A change set of one record: the user, without keys.
    ::testing::AssertionResult add_stored_user(const std::u16string& folded, const std::u16string& user) override
    {
        const auto source = new_instance();
        cf::com_ptr<IUserProfileChangeSink> sink;
        if (CF_FAILED(source->QueryInterface(&IID_IUserProfileChangeSink, sink.put_void())))
            return ::testing::AssertionFailure() << "no change sink";
        const cf::unique_string name(owned(user));
        const UserProfileChange change{USERPROFILE_USER_PRESENT, 0, name.get(), nullptr, nullptr};
        if (const CFRESULT saved = sink->SaveChanges(owned(folded), &change, 1); saved != RESULT_OK)
            return ::testing::AssertionFailure() << "SaveChanges answered " << CfResultName(saved);
        return ::testing::AssertionSuccess();
    }
    std::vector<std::string> stored_revision_records() override
    {
        ADD_FAILURE() << "the memory source keeps no rows of revisions";
        return {};
    }
    std::vector<ViewRow> view_rows() override
    {
        ADD_FAILURE() << "the memory source has no view";
        return {};
    }
    ::testing::AssertionResult add_stored_broken_units() override
    {
        return ::testing::AssertionFailure() << "the memory source keeps only what it was given";
    }

private:
    std::string shelf_;
};

TEST_F(MemorySourceTest, CreateInstanceAndQueryInterfaceKeepTheContract)
{
    const SourceModule module = load_source_module(kMemoryPlugin.module);
    check_create_instance_refusals(module, CLSID_UserProfileMemorySource, CLSID_UserProfile, nullptr);
    const auto source = new_instance();
    ASSERT_TRUE(source);
    check_two_interfaces(source.get());
    check_sync_interface(source.get());
}

TEST_F(MemorySourceTest, HostsSharingAShelfKeepEachOthersChanges)
{
    check_hosts_keep_each_others_changes();
}

TEST_F(MemorySourceTest, HostsSeeEachOthersCommitsAfterARefresh)
{
    check_hosts_see_each_others_commits_after_a_refresh();
}

TEST_F(MemorySourceTest, AWaitingHostWakesForAnotherHostsCommitOnly)
{
    check_a_waiting_host_wakes_for_another_hosts_commit_only();
}

TEST_F(MemorySourceTest, EveryTextRoundTripsExactly)
{
    check_every_text_round_trips({});
}

TEST_F(MemorySourceTest, KeysWithoutValuesAndUsersWithoutKeysPersist)
{
    check_keys_without_values_and_users_without_keys_persist();
}

TEST_F(MemorySourceTest, OneCommitOfInterleavedChangesIsStoredInOrder)
{
    check_one_commit_of_interleaved_changes_is_stored_in_order();
}

TEST_F(MemorySourceTest, ContextsMatchInAnyLetterCaseAndKeepTheLastCommittedName)
{
    check_contexts_match_in_any_letter_case();
}

TEST_F(MemorySourceTest, OtherInstancesCommitsAreReadByRevision)
{
    check_other_instances_commits_are_read();
}

TEST_F(MemorySourceTest, TheKeptRevisionsAreListedWithWriterTimeAndUsers)
{
    check_revisions_are_listed();
}

TEST_F(MemorySourceTest, ReadRevisionsRefusesBadInput)
{
    check_revision_listing_refuses_bad_input();
}

TEST_F(MemorySourceTest, ACommitOfManyUsersIsReadAsTheWholeContext)
{
    check_a_commit_of_many_users_is_read_whole();
}

TEST_F(MemorySourceTest, ReadChangesAndWaitForChangeRefuseBadInput)
{
    check_sync_refuses_bad_input("CUserProfileMemorySource::ReadChanges", "CUserProfileMemorySource::WaitForChange");
}

TEST_F(MemorySourceTest, WaitsWakeForOtherInstancesCommitsOnly)
{
    check_waits_wake_for_other_instances_commits("memory");
}

}  // namespace
}  // namespace memory_test

// Running out of memory at every allocation of Initialize (and of the export underneath
// Commit and ReadAll): each round ends in success with the whole context, or in Initialize's
// traced RESULT_FAIL, with nothing leaked, no plug-in held for a context that was not entered,
// and the lock free.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "exchange/profile_exchange.h"
#include "exchange/tests/exchange_checks.h"
#include "tests/support/allocation_faults.h"

using namespace exchange_checks;
using support::AllocationFaults;
using support::FailingAllocations;

namespace {

const Users kUsers = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}, {u"bob", {{u"lang", {u"de"}}}}};
const Users kOldUsers = {{u"old", {{u"key", {u"value"}}}}};
constexpr uint64_t kMostRounds = 100000;  // far above what one Initialize allocates

// Another thread gets the component's lock (Read takes it), or the lock was left held.
::testing::AssertionResult lock_is_free(const Component& component)
{
    auto done = std::make_shared<std::promise<CFRESULT>>();
    std::future<CFRESULT> result = done->get_future();
    std::thread reader([component, done] {
        cf::unique_variant value;
        done->set_value(component->Read(Str(u"Plant1"), Str(u"nobody"), Str(u"key"), value.get()));
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        reader.detach();
        return ::testing::AssertionFailure() << "a Read on another thread did not get the lock";
    }
    reader.join();
    return ::testing::AssertionSuccess();
}

// Plant1 holds what the context that was to be replaced held.
bool holds_old_profiles(VizAru::IUserProfileComponent& component)
{
    cf::unique_variant value;
    return component.Read(Str(u"Plant1"), Str(u"old"), Str(u"key"), value.get()) == RESULT_OK &&
           support::strings_of(*value.get()) == std::vector<std::u16string>{u"value"};
}

// Which of Initialize's own failure messages was written: before the store was touched
// (creating or starting the plug-in), or while replacing and loading the context.
enum class Traced { none, creation, load };
Traced failure_traced(const support::TraceCapture& trace)
{
    for (const auto& line : trace.component_lines()) {
        const std::string& m = line.message;
        if (line.level != 2) continue;
        if (m.rfind("Can not initialize UserProfileDatasource, Exception: ", 0) == 0 ||
            m.rfind("Could not create AccessControlSource - Mandatory component, ErrCode 0x", 0) == 0)
            return Traced::creation;
        if (m.rfind("LoadConfiguration failed, Exception: ", 0) == 0) return Traced::load;
    }
    return Traced::none;
}

class AllocationTest : public support::ComponentTest {
protected:
    void SetUp() override
    {
        support::ComponentTest::SetUp();
        if (!AllocationFaults::available()) GTEST_SKIP() << "allocation faults need symbol interposition";
    }
};

TEST_F(AllocationTest, InitializeFailsCleanlyAtEveryAllocation)
{
    // Through a tree, and through a source that hands over its rows.
    for (const bool rows : {false, true})
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(rows ? "rows" : "tree");
        SCOPED_TRACE(replacing ? "replacing a context" : "new context");
        bool completed = false;
        uint64_t nth = 1;
        for (; nth < kMostRounds && !completed; ++nth) {
            control().reset();
            control().script.load_shape = LoadShape::tree;
            control().script.load_tree = kUsers;
            control().script.offers_rows = rows;
            Str name(u"Plant1");
            const uint32_t strings = CfDebugLiveStrings();
            auto component = support::create_component();
            if (replacing) {
                control().script.load_tree = kOldUsers;
                ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
                control().script.load_tree = kUsers;
            }
            trace->clear();
            CFRESULT result = RESULT_OK;
            bool hit = false;
            {
                FailingAllocations fault(nth);
                result = component->Initialize(name);
                hit = AllocationFaults::hit();
            }
            completed = !hit;
            SCOPED_TRACE("allocation " + std::to_string(nth));
            if (result == RESULT_OK) {
                EXPECT_EQ(control().live_instances.load(), 1);
                EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", kUsers)) << "the whole context was loaded";
            } else {
                EXPECT_EQ(result, RESULT_FAIL) << hex(result);
                const Traced traced = failure_traced(*trace);
                EXPECT_NE(traced, Traced::none) << "the component wrote:" << all_lines(*trace);
                // Before the old context goes, a failure leaves it as it was; afterwards it is
                // gone; the new context is never entered.
                const bool old_kept = replacing && holds_old_profiles(*component);
                if (traced != Traced::load && replacing) {
                    EXPECT_TRUE(old_kept) << "the store was touched";
                }
                if (old_kept) {
                    EXPECT_EQ(control().live_instances.load(), 1);
                } else {
                    EXPECT_EQ(control().live_instances.load(), 0) << "no plug-in is held for a context not entered";
                    EXPECT_TRUE(context_absent(*component, *trace, u"Plant1"));
                }
            }
            EXPECT_TRUE(lock_is_free(component));
            component.reset();
            EXPECT_EQ(control().live_instances.load(), 0);
            control().reset();
            EXPECT_EQ(CfDebugLiveStrings(), strings) << "strings leaked";
            if (::testing::Test::HasFailure() && !getenv("ALL_ROUNDS")) return;  // one failing round tells it all
        }
        EXPECT_TRUE(completed) << "Initialize never ran without a fault";
        EXPECT_GT(nth, 10u) << "the loop reached the allocations";
    }
}

// Every allocation failing once the first one did: nothing may crash, leak or stay locked,
// even where the trace line itself cannot be written.
TEST_F(AllocationTest, InitializeSurvivesMemoryRunningOut)
{
    for (const bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "rows" : "tree");
    bool completed = false;
    for (uint64_t nth = 1; nth < kMostRounds && !completed; ++nth) {
        control().reset();
        control().script.load_shape = LoadShape::tree;
        control().script.load_tree = kUsers;
        control().script.offers_rows = rows;
        Str name(u"Plant1");
        const uint32_t strings = CfDebugLiveStrings();
        auto component = support::create_component();
        CFRESULT result = RESULT_OK;
        {
            FailingAllocations fault(nth, true);
            result = component->Initialize(name);
            completed = !AllocationFaults::hit();
        }
        SCOPED_TRACE("allocation " + std::to_string(nth));
        EXPECT_TRUE(result == RESULT_OK || result == RESULT_FAIL) << hex(result);
        EXPECT_TRUE(lock_is_free(component));
        component.reset();
        control().reset();
        EXPECT_EQ(control().live_instances.load(), 0);
        EXPECT_EQ(CfDebugLiveStrings(), strings);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(completed);
    }
}

// The export builds a whole tree; wherever it runs out, what it made so far is released and
// the store is untouched.
TEST_F(AllocationTest, ExportReleasesWhatItBuiltWhenMemoryRunsOut)
{
    VizAru::ParameterMap parameters;
    VizAru::ProfileContext context(parameters);
    for (const char16_t* user : {u"alice", u"bob"})
        for (const char16_t* key : {u"color", u"size"})
            for (const char16_t* value : {u"Blue", u"Red", u"red"})
                context.users[VizAru::CCfString::from_text(user)][VizAru::CCfString::from_text(key)].insert(
                    VizAru::CCfString::from_text(value));
    bool completed = false;
    for (uint64_t nth = 1; nth < kMostRounds && !completed; ++nth) {
        const uint32_t strings = CfDebugLiveStrings();
        CfVariant result;
        (void)CfVariantInit(&result);
        bool threw = false;
        {
            FailingAllocations fault(nth);
            try {
                VizAru::ExportProfiles(context, &result);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            completed = !AllocationFaults::hit();
        }
        SCOPED_TRACE("allocation " + std::to_string(nth));
        if (threw) {
            EXPECT_EQ(result.vt, CF_VT_EMPTY);
        } else {
            EXPECT_EQ(result.vt, CF_VT_UNKNOWN);
        }
        (void)CfVariantClear(&result);
        EXPECT_EQ(CfDebugLiveStrings(), strings);
        EXPECT_EQ(context.users.size(), 2u);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(completed);
}

}  // namespace

// cf::platform::Reason: a primitive's reason is kept whole while memory lasts and, when memory
// runs out, still kept, cut at a character; the failing primitives hand it over unchanged.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/platform.h"
#include "tests/support/allocation_faults.h"

namespace platform_tests {
namespace {

using cf::platform::Reason;
using support::AllocationFaults;
using support::FailingAllocations;

constexpr std::size_t kKept = Reason::kept_size;

// `count` copies of the two-byte character U+00E9, then `tail`.
std::string accented(std::size_t count, const std::string& tail = {})
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
    return text + tail;
}

struct Case {
    const char* name;
    std::string text;
    std::string when_memory_is_out;  // what is kept when no allocation succeeds
};

const Case kCases[] = {
    {"empty", "", ""},
    {"short", "No such file or directory", "No such file or directory"},
    {"exactly the room kept", std::string(kKept, 'x'), std::string(kKept, 'x')},
    {"one byte more", std::string(kKept + 1, 'x'), std::string(kKept, 'x')},
    {"cut between characters", accented(kKept / 2 + 3), accented(kKept / 2)},
    {"cut inside a character", "a" + accented(kKept / 2 + 3), "a" + accented(kKept / 2 - 1)},
};

TEST(PlatformReason, KeepsTheWholeTextAndMovesIt)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Reason reason(c.text);
        EXPECT_EQ(reason.text(), c.text);
        Reason moved(std::move(reason));
        EXPECT_EQ(moved.text(), c.text);
        EXPECT_TRUE(reason.text().empty());
        Reason assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.text(), c.text);
        EXPECT_EQ(assigned.str(), c.text);
    }
}

TEST(PlatformReason, OutOfMemoryCutsTheTextAtACharacterButKeepsIt)
{
    if (!AllocationFaults::available()) GTEST_SKIP() << "allocation faults need symbol interposition";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        bool kept_as_expected = false;
        std::size_t kept_size = 0;
        {
            const FailingAllocations fault(1, true);
            Reason reason(c.text);
            const Reason moved(std::move(reason));
            kept_as_expected = moved.text() == c.when_memory_is_out;
            kept_size = moved.text().size();
        }
        EXPECT_TRUE(kept_as_expected) << kept_size << " bytes kept, " << c.when_memory_is_out.size() << " expected";
    }
}

// The reason of a module that cannot be loaded survives an exhausted heap: it comes from the
// loader's own text, not from a string the call would have had to make.
TEST(PlatformReason, AModuleThatCannotBeLoadedKeepsItsReasonWhenMemoryIsOut)
{
    if (!AllocationFaults::available()) GTEST_SKIP() << "allocation faults need symbol interposition";
    // Long enough that the loader's reason does not fit in the object itself.
    const std::string path = "/nonexistent/" + std::string(2 * kKept, 'm') + cf::platform::module_suffix;
    const cf::platform::Outcome<cf::platform::module_handle> normally = cf::platform::load_module(path);
    ASSERT_EQ(normally.value, nullptr);
    const std::string whole = normally.reason.str();
    ASSERT_GT(whole.size(), kKept);

    cf::platform::Outcome<cf::platform::module_handle> starved;
    {
        const FailingAllocations fault(1, true);
        starved = cf::platform::load_module(path);
    }
    EXPECT_EQ(starved.value, nullptr);
    EXPECT_EQ(starved.reason.text(), std::string_view(whole).substr(0, kKept));

    // The files of the trace and of the databases say why they cannot be made just as well.
    const std::string file = "/nonexistent/folder/trace.log";
    const std::string missing = cf::platform::open_append_owner_only(file).reason.str();
    ASSERT_FALSE(missing.empty());
    cf::platform::Outcome<cf::platform::file_handle> opened;
    cf::platform::Outcome<bool> created;
    {
        const FailingAllocations fault(1, true);
        opened = cf::platform::open_append_owner_only(file);
        created = cf::platform::create_owner_only(file);
    }
    EXPECT_EQ(opened.value, nullptr);
    EXPECT_EQ(opened.reason.text(), missing);
    EXPECT_FALSE(created.value);
    EXPECT_EQ(created.reason.text(), missing);
}

}  // namespace
}  // namespace platform_tests

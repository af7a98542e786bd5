// Strings: creation, sharing counts, stored lengths with inner zeros, ordinal comparison.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "live_objects.h"

namespace {

using namespace core_tests;
using CoreString = CoreTest;

// A string of exactly these units, inner zeros included; null for nullopt.
CFSTR make(const std::optional<std::u16string>& units)
{
    // Null and empty stay distinct here: nullopt gives no handle, while u"" gives a real string of
    // length 0. The comparison cases need both.
    if (!units) return nullptr;
    CFSTR s = nullptr;
    // The explicit length carries inner zeros through; -1 would stop at the first one. The check
    // is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value, so on
    // failure `s` goes back null.
    EXPECT_TRUE(ResultIs(CfCreateCFSTRfromWCHAR(units->data(), static_cast<int32_t>(units->size()), &s), RESULT_OK));
    return s;
}

TEST_F(CoreString, CreateKeepsItsOwnCopyUpToTheZeroUnit)
{
    // The array holds 15 units, but creation measures up to the first zero, so the stored length
    // is 7 and "hidden" is never copied.
    char16_t text[] = u"profile\0hidden";
    cf::unique_string s(CfCreateString(text));
    ASSERT_TRUE(s);
    // Changing the source after the call would show through if the handle pointed into the
    // caller's buffer.
    text[0] = u'X';
    EXPECT_TRUE(HoldsText(s.get(), u"profile"));
    EXPECT_EQ(CfStringLen(s.get()), 7u);
    EXPECT_EQ(CfStringRefCount(s.get()), 1u);
}

TEST_F(CoreString, CopySharesUntilEveryHandleIsGivenBack)
{
    const uint32_t strings_before = CfDebugLiveStrings();
    CFSTR first = CfCreateString(u"shared");
    CFSTR second = CfCopyString(first);
    CFSTR third = CfCopyString(second);
    // Sharing hands back the same pointer and only raises the count in the header: 1 from creation
    // plus 2 copies makes 3.
    EXPECT_EQ(second, first);
    EXPECT_EQ(CfStringRefCount(first), 3u);
    EXPECT_EQ(CfDebugLiveStrings(), strings_before + 1) << "a shared string counts once";

    // All three handles are one pointer, so each destroy gives back one reference whichever name
    // it uses. The count goes from 3 to 1 and the block stays readable through `second`.
    EXPECT_TRUE(ResultIs(CfDestroyString(first), RESULT_OK));
    EXPECT_TRUE(ResultIs(CfDestroyString(third), RESULT_OK));
    EXPECT_EQ(CfStringRefCount(second), 1u);
    EXPECT_TRUE(HoldsText(second, u"shared"));
    EXPECT_EQ(CfDebugLiveStrings(), strings_before + 1);

    EXPECT_TRUE(ResultIs(CfDestroyString(second), RESULT_OK));
    EXPECT_EQ(CfDebugLiveStrings(), strings_before);
}

TEST_F(CoreString, NullHandlesAnswerNullAndZero)
{
    EXPECT_EQ(CfCreateString(nullptr), nullptr);
    EXPECT_EQ(CfCopyString(nullptr), nullptr);
    EXPECT_TRUE(ResultIs(CfDestroyString(nullptr), RESULT_OK));
    EXPECT_EQ(CfStringLen(nullptr), 0u);
    EXPECT_EQ(CfStringRefCount(nullptr), 0u);
}

TEST_F(CoreString, SharingFromManyThreadsKeepsTheCount)
{
    // This handle keeps one reference for the whole test, so the count cannot reach zero and free
    // the block while the threads share it.
    cf::unique_string s(CfCreateString(u"busy"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&s] {
            for (int i = 0; i < 20000; ++i) {
                CFSTR copy = CfCopyString(s.get());
                (void)CfDestroyString(copy);
            }
        });
    }
    // The count is read with a relaxed load; joining first is what makes all 160000 copy and
    // destroy pairs visible to it.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(CfStringRefCount(s.get()), 1u);
    EXPECT_TRUE(HoldsText(s.get(), u"busy"));
}

TEST_F(CoreString, FromUnitsTakesExactlyTheGivenLength)
{
    struct Case {
        const char* name;
        const char16_t* text;
        int32_t length;
        std::u16string expected;
    };
    // Expected texts with inner zeros are built with a count, since the plain constructor would
    // stop at the first zero. A null text is accepted only with length 0; another length is
    // refused as an invalid argument.
    const Case cases[] = {
        {"to the zero unit", u"abc", -1, u"abc"},
        {"a prefix", u"abc", 2, u"ab"},
        {"nothing of a text", u"abc", 0, u""},
        {"inner zeros kept", u"a\0b\0", 4, std::u16string(u"a\0b\0", 4)},
        {"only zeros", u"\0\0", 2, std::u16string(2, u'\0')},
        {"null text, length 0", nullptr, 0, u""},
        {"empty text to the zero unit", u"", -1, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFSTR s = nullptr;
        ASSERT_TRUE(ResultIs(CfCreateCFSTRfromWCHAR(c.text, c.length, &s), RESULT_OK));
        ASSERT_NE(s, nullptr) << "an empty text is still a string";
        EXPECT_EQ(CfStringLen(s), c.expected.size());
        EXPECT_TRUE(HoldsText(s, c.expected));
        EXPECT_EQ(CfStringRefCount(s), 1u);
        (void)CfDestroyString(s);
    }
}

TEST_F(CoreString, CompareIsOrdinalOverUnsignedUnits)
{
    struct Case {
        const char* name;
        std::optional<std::u16string> a;
        std::optional<std::u16string> b;
        int32_t expected;
    };
    // Read as signed, 0xFFFF would be -1 and sort before 0x0100. The surrogate pair starts with
    // 0xD83D, so it sorts before 0xFFFF although its code point is larger. For "a" against "a\0"
    // the common part is equal, and the shorter length comes first.
    const Case cases[] = {
        {"empty before anything", u"", u"a", -1},
        {"first difference decides", u"abc", u"abd", -1},
        {"prefix before the longer", u"ab", u"abc", -1},
        {"upper case before lower case", u"B", u"a", -1},
        {"units are unsigned", u"\xFFFF", u"\x0100", 1},
        {"units, not code points", u"\xD83D\xDE00", u"\xFFFF", -1},
        {"equal texts in two blocks", u"same", u"same", 0},
        {"past an inner zero", std::u16string(u"a\0b", 3), std::u16string(u"a\0c", 3), -1},
        {"an inner zero is a unit", u"a", std::u16string(u"a\0", 2), -1},
        {"null equals the empty text", std::nullopt, u"", 0},
        {"null equals null", std::nullopt, std::nullopt, 0},
        {"null before text", std::nullopt, u"a", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each side gets a block of its own, so equal texts must compare equal by their units and
        // not by their address.
        cf::unique_string a(make(c.a));
        cf::unique_string b(make(c.b));
        // The mark 99 is no possible answer, so a call that succeeds without writing the order
        // fails the check.
        int32_t order = 99;
        ASSERT_TRUE(ResultIs(CfCompareString(a.get(), b.get(), &order), RESULT_OK));
        EXPECT_EQ(order, c.expected);
        ASSERT_TRUE(ResultIs(CfCompareString(b.get(), a.get(), &order), RESULT_OK));
        // Negating the expected value works because the order is reduced to exactly -1, 0 or 1.
        EXPECT_EQ(order, -c.expected) << "swapped";
        ASSERT_TRUE(ResultIs(CfCompareString(a.get(), a.get(), &order), RESULT_OK));
        EXPECT_EQ(order, 0) << "with itself";
    }
}

}  // namespace

namespace {

// The live counts are kept per thread and summed when asked: whichever thread made or freed a
// string or an array, and however many threads have ended meanwhile (their counts go on to later
// threads), the sum is exact once the threads are done.
TEST_F(CoreString, LiveCountsStayExactAcrossThreadsThatEnd)
{
    struct Made {
        std::vector<CFSTR> strings;
        std::vector<CfSafeArray*> arrays;
    };
    const auto make_some = [](Made& made, int count) {
        const CfSafeArrayBound bound{1, 0};
        for (int i = 0; i < count; ++i) {
            made.strings.push_back(CfCreateString(u"counted"));
            made.arrays.push_back(CfSafeArrayCreate(CF_VT_STRING, 1, &bound));
        }
    };
    const auto free_all = [](Made& made) {
        for (CFSTR s : made.strings) (void)CfDestroyString(s);
        for (CfSafeArray* a : made.arrays) (void)CfSafeArrayDestroy(a);
        // Emptying the lists makes a second call harmless: the cleanup at the end of each case
        // also runs on handles that a thread has already freed.
        made = Made{};
    };
    struct Case {
        const char* what;
        int threads;          // one after another, each ending before the next starts
        bool made_on_thread;  // else made here and freed on the threads
        bool freed_on_thread;
    };
    // The 70 threads run in turn, so each can take over the line of counts that the one before
    // gave back, with its counts still in it.
    const Case cases[] = {
        {"made and freed on threads that ended", 3, true, true},
        {"made on threads that ended, freed here", 3, true, false},
        {"made here, freed on threads that ended", 3, false, true},
        {"more threads than one block of counts", 70, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t strings = CfDebugLiveStrings();
        const uint32_t arrays = CfDebugLiveArrays();
        std::vector<Made> made(static_cast<std::size_t>(c.threads));
        if (!c.made_on_thread)
            for (Made& m : made) make_some(m, 5);
        for (Made& m : made) {
            // Capturing by reference is sound because the thread is joined within the same
            // statement, before `m` moves on.
            std::thread([&] {
                if (c.made_on_thread) make_some(m, 5);
                if (c.freed_on_thread) free_all(m);
            }).join();
        }
        // Each thread accounts for 5 strings and 5 arrays, so 3 threads leave 15 of each and 70
        // leave 350, unless the threads freed them.
        const uint32_t held = c.freed_on_thread ? 0u : static_cast<uint32_t>(5 * c.threads);
        EXPECT_EQ(CfDebugLiveStrings(), strings + held);
        EXPECT_EQ(CfDebugLiveArrays(), arrays + held);
        for (Made& m : made) free_all(m);
        EXPECT_EQ(CfDebugLiveStrings(), strings);
        EXPECT_EQ(CfDebugLiveArrays(), arrays);
    }
}

// Threads alive at once, each making and freeing its own: the sum afterwards is exact.
TEST_F(CoreString, LiveCountsOfThreadsAtOnceSumExactly)
{
    const uint32_t strings = CfDebugLiveStrings();
    // The outer vector has its full size before any thread starts and each thread appends only to
    // its own inner vector, so no lock is needed.
    std::vector<std::vector<CFSTR>> kept(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kept.size(); ++t) {
        // `t` is copied because the loop changes it while earlier threads still run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                CFSTR s = CfCreateString(u"busy");
                // Kept at i = 0, 100, ... 1900, which is 20 strings per thread and 160 in all; the
                // other 1980 are freed at once.
                if (i % 100 == 0)
                    kept[t].push_back(s);
                else
                    (void)CfDestroyString(s);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(CfDebugLiveStrings(), strings + 8 * 20);
    // These frees happen on the test's own thread, so they lower its line while the matching
    // creations stay on the workers' lines; only the sum returns to the start.
    for (auto& mine : kept)
        for (CFSTR s : mine) (void)CfDestroyString(s);
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

}  // namespace

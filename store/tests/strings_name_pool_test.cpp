// NamePool: which names share one record, which do not, and that names whose keys all went are
// given back once the pool has grown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/name_pool.h"
#include "tests/support/component_host.h"

using VizAru::CCfString;
using VizAru::NamePool;

namespace {

class NamePoolTest : public support::ComponentTest {};

// The length goes in explicitly, so a zero unit inside the text is kept rather than ending it,
// which the cases with a zero rely on. On success the returned object takes over the new string
// through adopt.
CCfString string_of_units(const std::u16string& units)
{
    CFSTR made = nullptr;
    if (CF_FAILED(CfCreateCFSTRfromWCHAR(units.data(), static_cast<int32_t>(units.size()), &made))) return {};
    return CCfString::adopt(made);
}

TEST_F(NamePoolTest, OnlyNamesOfTheSameUnitsShareARecord)
{
    struct Case {
        const char* what;
        // Texts with a zero inside are built with an explicit count of 4 units; built from the
        // bare literal they would stop at the zero and be just "ab".
        std::u16string pooled;
        std::u16string asked;
        bool shared;
    };
    const Case cases[] = {
        {"the same text", u"language", u"language", true},
        {"another letter case", u"language", u"Language", false},
        {"a longer text", u"language", u"languages", false},
        {"a shorter text", u"language", u"languag", false},
        {"the same units past a zero", std::u16string(u"ab\0x", 4), std::u16string(u"ab\0x", 4), true},
        {"other units past a zero", std::u16string(u"ab\0x", 4), std::u16string(u"ab\0y", 4), false},
        {"a text that ends at the pooled zero", std::u16string(u"ab\0x", 4), u"ab", false},
        {"the empty text", u"", u"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the pool exists and compared after the inner block has destroyed the pool
        // and its names, so a string left behind by either shows as a difference.
        const uint32_t strings = CfDebugLiveStrings();
        {
            NamePool pool;
            const CCfString kept = pool.keep(string_of_units(c.pooled));
            ASSERT_TRUE(kept.has_record());
            EXPECT_EQ(pool.size(), 1u);
            // The lookup takes a pointer and a length and needs no framework string, so a miss
            // creates nothing that has to be given back.
            const CCfString found = pool.find(c.asked.data(), static_cast<uint32_t>(c.asked.size()));
            EXPECT_EQ(found.has_record(), c.shared);
            if (c.shared) {
                EXPECT_TRUE(found.shares_record_with(kept));
            }
            // A name that was not shared is kept by its own record; the pool holds one name per text.
            const CCfString asked = pool.keep(string_of_units(c.asked));
            EXPECT_EQ(asked.shares_record_with(kept), false);
            // The text is rebuilt from the handle with its own length, so units after a zero are
            // compared as well.
            EXPECT_EQ(std::u16string(asked.handle(), CfStringLen(asked.handle())), c.asked);
        }
        EXPECT_EQ(CfDebugLiveStrings(), strings);
    }
}

TEST_F(NamePoolTest, ShareTextFindsOrPoolsAZeroTerminatedName)
{
    const uint32_t strings = CfDebugLiveStrings();
    {
        NamePool pool;
        const CCfString first = pool.share_text(u"color");
        const CCfString second = pool.share_text(u"color");
        const CCfString other = pool.share_text(u"size");
        EXPECT_TRUE(first.shares_record_with(second));
        EXPECT_FALSE(first.shares_record_with(other));
        EXPECT_EQ(first.share_count(), 3u) << "two holders and the pool";
        EXPECT_EQ(CfStringRefCount(first.handle()), 1u) << "sharing a record does not touch the string";
        EXPECT_EQ(pool.size(), 2u);
        // Three calls leave two more strings alive, one for "color" and one for "size"; the second
        // "color" adds none that stays.
        EXPECT_EQ(CfDebugLiveStrings(), strings + 2);
    }
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

TEST_F(NamePoolTest, NamesHeldByThePoolAloneGoWhenItHasGrown)
{
    const uint32_t strings = CfDebugLiveStrings();
    {
        NamePool pool;
        std::vector<CCfString> held;
        // Names whose holders go at once, and names that stay held, alternately.
        for (int i = 0; i < 64; ++i) {
            // The last unit runs from 0x41 at i = 0 to 0x80 at i = 63, so all 64 names differ and
            // each needs a record of its own.
            const std::u16string name = u"name" + std::u16string(1, static_cast<char16_t>(u'A' + i));
            CCfString kept = pool.share_text(name.c_str());
            // Even numbers put 32 names into the vector. For odd ones the local name ends with the
            // iteration, which leaves the pool as the last holder.
            if (i % 2 == 0) held.push_back(kept);
        }
        EXPECT_EQ(pool.size(), 64u) << "nothing is pruned before the pool reaches its first size";
        // This 65th name is the one that sets off the pruning, so the 32 unheld names leave in the
        // same call that adds it.
        const CCfString next = pool.share_text(u"next");
        // 64 names less 32 unheld ones, plus "next", makes 33.
        EXPECT_EQ(pool.size(), held.size() + 1) << "the names no key holds went; the held ones stay";
        // The two shares are the vector's and the pool's; a held name dropped from the pool would
        // show 1.
        for (const CCfString& name : held) EXPECT_EQ(name.share_count(), 2u);
        EXPECT_EQ(CfDebugLiveStrings(), strings + held.size() + 1);
    }
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

}  // namespace

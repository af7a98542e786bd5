// CCfString: how holders share one record, when the framework string dies, what counts as
// empty, and handing a string over into a variant.
#include <gtest/gtest.h>

#include <functional>

#include "framework/cxx/cf_string.h"
#include "tests/support/component_host.h"

using support::Str;
using VizAru::CCfString;

namespace {

class HolderTest : public support::ComponentTest {};

// Share counts after each way of making one holder from another.
TEST_F(HolderTest, CopiesShareOneRecordAndMovesTakeIt)
{
    // The two counts are those of the shared record, not of the framework string. In the copy
    // construction row, `made` brings the count to 2 and is then moved into the target, so it
    // stays 2 when `made` dies.
    struct Case {
        const char* what;
        std::function<void(CCfString& source, CCfString& target)> make;
        uint32_t source_share;  // the source's count afterwards (0: the source is empty)
        uint32_t target_share;
    };
    const Case cases[] = {
        {"copy construction", [](CCfString& s, CCfString& t) { CCfString made(s); t = std::move(made); }, 2, 2},
        {"copy assignment", [](CCfString& s, CCfString& t) { t = s; }, 2, 2},
        {"move construction", [](CCfString& s, CCfString& t) { CCfString made(std::move(s)); t = std::move(made); }, 0, 1},
        {"move assignment", [](CCfString& s, CCfString& t) { t = std::move(s); }, 0, 1},
        {"self assignment", [](CCfString& s, CCfString& t) { s = *&s; (void)t; }, 1, 0},
        {"assignment from a holder sharing the record", [](CCfString& s, CCfString& t) { t = s; t = s; }, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter covers every live framework string, so the checks compare with this starting
        // value and not with zero.
        const uint32_t strings = CfDebugLiveStrings();
        {
            CCfString source = CCfString::from_text(u"Plant1");
            CCfString target = CCfString::from_text(u"replaced");  // released by every assignment
            // This row never assigns to the target, so its own string would otherwise stay alive
            // and spoil both the target's count and the live count.
            if (std::string(c.what) == "self assignment") target.release();
            c.make(source, target);
            EXPECT_EQ(source.share_count(), c.source_share);
            EXPECT_EQ(target.share_count(), c.target_share);
            if (c.source_share != 0 && c.target_share != 0) {
                EXPECT_TRUE(source.shares_record_with(target));
            }
            // A move leaves the source empty and the self assignment row leaves the target empty,
            // so the text is read from whichever still holds it.
            const CCfString& holder = c.target_share != 0 ? target : source;
            EXPECT_EQ(std::u16string(holder.text()), u"Plant1");
            EXPECT_EQ(CfStringRefCount(holder.handle()), 1u) << "sharing a record does not touch the string";
            // The target began with a string of its own; had the assignment not let go of it, the
            // count would be two above the start.
            EXPECT_EQ(CfDebugLiveStrings(), strings + 1) << "one framework string for all holders";
        }
        EXPECT_EQ(CfDebugLiveStrings(), strings);
    }
}

// The record's count goes 3, 2, 1, 0 as the holders let go in turn, and the string must live until
// the last step.
TEST_F(HolderTest, LastReleaseOfSharedRecordDestroysTheStringOnce)
{
    const uint32_t strings = CfDebugLiveStrings();
    CCfString first = CCfString::from_text(u"shared");
    CCfString second = first;
    CCfString third;
    third = second;
    EXPECT_EQ(first.share_count(), 3u);
    first.release();
    EXPECT_FALSE(first.has_record());
    // If this lowered the shared count again, the next line would see 1 instead of 2.
    first.release();  // releasing an empty holder does nothing
    EXPECT_EQ(second.share_count(), 2u);
    // Assigning an empty holder gives up the share just as release() does, which leaves `third` as
    // the only owner.
    second = CCfString();
    EXPECT_EQ(CfDebugLiveStrings(), strings + 1);
    EXPECT_EQ(std::u16string(third.text()), u"shared");
    third.release();
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

TEST_F(HolderTest, HolderMadeFromAHandleCopiesItAndTheCallerKeepsIts)
{
    Str caller(u"Alice");
    {
        // The holder dies at the end of this block, before the caller's string is checked, so a
        // reference dropped once too often would show in the count below.
        const CCfString holder = CCfString::copy_of(caller);
        EXPECT_EQ(std::u16string(holder.text()), u"Alice");
        EXPECT_EQ(holder.length(), 5u);
        EXPECT_EQ(holder.share_count(), 1u);
    }
    EXPECT_EQ(support::text_of(caller), u"Alice") << "the caller's handle outlives the holder";
    EXPECT_EQ(CfStringRefCount(caller), 1u);
}

// Two different states count as empty: no record at all, where handle() is null, and a record
// whose string has length 0.
TEST_F(HolderTest, EmptyMeansNoRecordOrLengthZero)
{
    struct Case {
        const char* what;
        std::function<CCfString()> make;
        bool has_record;
        bool empty;
    };
    const Case cases[] = {
        {"constructed empty", [] { return CCfString(); }, false, true},
        {"copy of a null handle", [] { return CCfString::copy_of(nullptr); }, false, true},
        {"made from null text", [] { return CCfString::from_text(nullptr); }, false, true},
        {"string of length 0", [] { return CCfString::from_text(u""); }, true, true},
        {"one unit", [] { return CCfString::from_text(u"x"); }, true, false},
        {"a zero unit first", [] {
             // The length is passed explicitly because a constructor that looks for the terminator
             // would stop at the leading zero and give an empty string. The row shows that
             // emptiness goes by the stored length, not by the first unit.
             Str s(std::u16string(u"\0x", 2));
             return CCfString::copy_of(s);
         }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CCfString holder = c.make();
        EXPECT_EQ(holder.has_record(), c.has_record);
        EXPECT_EQ(holder.empty(), c.empty);
        // This is an ASSERT because the lines below read through the pointer.
        ASSERT_NE(holder.text(), nullptr) << "the text is never null";
        if (!c.has_record) {
            EXPECT_EQ(holder.text()[0], 0);
            EXPECT_EQ(holder.length(), 0u);
            EXPECT_EQ(holder.handle(), nullptr);
        }
    }
}

// A compact holder holds the string itself: it and its copies count on the string's own count,
// and it orders and compares as the holder it was made from.
TEST_F(HolderTest, ACompactHolderCountsOnTheStringItself)
{
    const uint32_t strings = CfDebugLiveStrings();
    {
        const CCfString named = CCfString::from_text(u"Blue sky");
        const CCfString compact = named.compact();
        EXPECT_TRUE(compact.is_compact());
        EXPECT_FALSE(named.is_compact());
        EXPECT_EQ(compact.handle(), named.handle()) << "the same string, not a copy of its text";
        // One reference belongs to the record of `named`, the other to `compact`.
        EXPECT_EQ(CfStringRefCount(named.handle()), 2u);
        // With no record to count on, a compact holder reports the string's own count, which
        // includes the reference held by the record of `named`.
        EXPECT_EQ(compact.share_count(), 2u);
        EXPECT_EQ(std::u16string(compact.text()), u"Blue sky");
        EXPECT_EQ(compact.length(), 8u);
        EXPECT_EQ(compact.prefix(), named.prefix());
        EXPECT_TRUE(VizAru::ordinal_equal(compact, named));
        // Both hold the same string, but only `named` reaches it through a record, so equal
        // handles do not mean a shared record.
        EXPECT_FALSE(compact.shares_record_with(named));
        {
            CCfString copied = compact;
            // Compacting a holder that is already compact gives one more reference to the same
            // string: `copied` raises the count to 3 and `again` to 4.
            const CCfString again = copied.compact();
            EXPECT_TRUE(copied.is_compact() && again.is_compact());
            EXPECT_TRUE(copied.shares_record_with(compact));
            EXPECT_EQ(CfStringRefCount(named.handle()), 4u);
            // The move hands the reference over, so the count stays at 4 and the source is left
            // empty.
            CCfString moved = std::move(copied);
            EXPECT_FALSE(copied.has_record());
            EXPECT_EQ(CfStringRefCount(named.handle()), 4u);
            // The string's count falls from 4 to 3, because joining the record of `named` raises
            // the record's count and not the string's. The three left are that record, `compact`
            // and `again`.
            moved = named;  // a compact holder given a record holder lets go of its reference
            EXPECT_FALSE(moved.is_compact());
            EXPECT_EQ(CfStringRefCount(named.handle()), 3u);
        }
        // Only `again` gave back a string reference at the end of the block; `moved` gave back a
        // share of the record.
        EXPECT_EQ(CfStringRefCount(named.handle()), 2u);
        EXPECT_FALSE(CCfString().compact().has_record()) << "an empty holder stays empty";
        EXPECT_EQ(CfDebugLiveStrings(), strings + 1);
    }
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

}  // namespace

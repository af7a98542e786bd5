// The fixture of every core test: as many strings and arrays alive at the end as at the start,
// so that a leak or a double release shows in the test that caused it.
#ifndef CF_CORE_TESTS_LIVE_OBJECTS_H
#define CF_CORE_TESTS_LIVE_OBJECTS_H

#include <gtest/gtest.h>

#include <cstdint>

#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        strings_at_start_ = CfDebugLiveStrings();
        arrays_at_start_ = CfDebugLiveArrays();
    }

    void TearDown() override
    {
        EXPECT_EQ(CfDebugLiveStrings(), strings_at_start_) << "live strings at the end of the test";
        EXPECT_EQ(CfDebugLiveArrays(), arrays_at_start_) << "live arrays at the end of the test";
    }

private:
    uint32_t strings_at_start_ = 0;
    uint32_t arrays_at_start_ = 0;
};

#endif  // CF_CORE_TESTS_LIVE_OBJECTS_H

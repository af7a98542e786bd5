// A failed allocation anywhere inside the library comes back as a result, never as an exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/allocation_faults.h"
#include "trace_file.hpp"

namespace cf::trace::test {
namespace {

using CftraceAllocation = TraceFileTest;

::testing::AssertionResult ok_or_out_of_memory(CFRESULT result)
{
    if (result == RESULT_OK || result == RESULT_OUT_OF_MEMORY) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << CfResultName(result);
}

// Fails the first, second, ... allocation of a create-write-destroy round until a round runs
// without reaching its fault.
TEST_F(CftraceAllocation, FailedAllocationsComeBackAsResults)
{
    if (!support::AllocationFaults::available()) GTEST_SKIP() << "allocation faults need symbol interposition";
    trace_set_level(2);
    std::size_t lines_written = 0;
    for (std::uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        void* engine = reinterpret_cast<void*>(std::uintptr_t{1});
        CFRESULT created = RESULT_OK;
        CFRESULT written = RESULT_OK;
        CFRESULT destroyed = RESULT_OK;
        bool hit = false;
        {
            TraceParam slot;
            const std::int32_t code = 5;
            const support::FailingAllocations faults(nth);
            created = trace_engine_create("Core", "Faults", 0, 0, true, &engine, nullptr);
            if (created == RESULT_OK) {
                (void)trace_param_init(&slot, TRACE_PARAM_INT32, &code);
                written = trace_engine_write(engine, 0, 0, 2, "fault %1:x", 0, 1, &slot);
                destroyed = trace_engine_destroy(engine);
            }
            hit = support::AllocationFaults::hit();
        }
        EXPECT_TRUE(ok_or_out_of_memory(created));
        if (created != RESULT_OK) {
            EXPECT_EQ(engine, nullptr);
        }
        EXPECT_TRUE(ok_or_out_of_memory(written));
        EXPECT_EQ(destroyed, RESULT_OK);
        if (created == RESULT_OK && written == RESULT_OK) ++lines_written;
        if (!hit) {
            EXPECT_EQ(created, RESULT_OK);
            EXPECT_EQ(written, RESULT_OK);
            break;
        }
    }
    // A refused write leaves nothing behind, not a piece of a line.
    const auto written = lines();
    EXPECT_EQ(written.size(), lines_written);
    for (const auto& line : written) EXPECT_TRUE(is_trace_line(line, "Core/Faults", 2, "fault 0x00000005"));
}

}  // namespace
}  // namespace cf::trace::test

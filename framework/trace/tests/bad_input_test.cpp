// Bad input gets a result code, changes nothing and writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "trace_file.hpp"

namespace cf::trace::test {
namespace {

using CftraceBadInput = TraceFileTest;

// Runs each refused call through the exported functions and compares its result code, then checks
// that the whole series left no line in the trace file.
TEST_F(CftraceBadInput, IsRefusedWithTheDocumentedCode)
{
    struct Case {
        const char* call;
        std::function<CFRESULT()> run;
        CFRESULT expected;
    };
    // One slot serves even the cases that claim 10 or 255 parameters, because the count is refused
    // before any slot is read.
    TraceParam slot{};
    std::int32_t number = 7;
    const Case cases[] = {
        {"write without engine", [&] { return trace_engine_write(nullptr, 0, 0, 2, "text", 0, 0, nullptr); },
         RESULT_INVALID_ARG},
        {"write without text", [&] { return trace_engine_write(engine_, 0, 0, 2, nullptr, 0, 0, nullptr); },
         RESULT_INVALID_ARG},
        {"write with ten parameters", [&] { return trace_engine_write(engine_, 0, 0, 2, "text", 0, 10, &slot); },
         RESULT_INVALID_ARG},
        {"write with 255 parameters", [&] { return trace_engine_write(engine_, 0, 0, 2, "text", 0, 255, &slot); },
         RESULT_INVALID_ARG},
        {"write with a count and no slots", [&] { return trace_engine_write(engine_, 0, 0, 2, "%1", 0, 1, nullptr); },
         RESULT_NULL_POINTER},
        {"create without engine out",
         [&] { return trace_engine_create("Core", "UserProfileComponent", 0, 0, true, nullptr, nullptr); },
         RESULT_NULL_POINTER},
        {"destroy null", [&] { return trace_engine_destroy(nullptr); }, RESULT_INVALID_ARG},
        {"init null slot, text", [&] { return trace_param_init(nullptr, TRACE_PARAM_TEXT, "text"); }, RESULT_NULL_POINTER},
        {"init null slot, integer", [&] { return trace_param_init(nullptr, TRACE_PARAM_INT32, &number); },
         RESULT_NULL_POINTER},
        {"init integer from null", [&] { return trace_param_init(&slot, TRACE_PARAM_INT32, nullptr); }, RESULT_NULL_POINTER},
        {"init type 0", [&] { return trace_param_init(&slot, 0, "text"); }, RESULT_INVALID_ARG},
        {"init type 3", [&] { return trace_param_init(&slot, 3, &number); }, RESULT_INVALID_ARG},
        {"init type -1", [&] { return trace_param_init(&slot, -1, &number); }, RESULT_INVALID_ARG},
        {"clear null slots", [&] { return trace_param_clear(nullptr, 1); }, RESULT_NULL_POINTER},
    };
    // The highest level the mask can hold, so the level 2 writes below are stopped by their
    // arguments and not by the level check.
    trace_set_level(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.run(), c.expected);
    }
    EXPECT_TRUE(lines().empty());
}

// Starts each case from a slot full of junk and expects a failed init to have replaced it with
// zeros, whether the type is unknown or the integer's value is null.
TEST_F(CftraceBadInput, RefusedInitLeavesAnEmptySlot)
{
    struct Case {
        std::int32_t type;
        const void* value;
    };
    const std::int32_t number = 9;
    const Case cases[] = {{0, "text"}, {1, &number}, {6, &number}, {0x7FFFFFFF, "text"}, {TRACE_PARAM_INT32, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TraceParam slot;
        // The 0xA5 fill makes the zero check meaningful: bytes that init did not write would still
        // show.
        std::memset(&slot, 0xA5, sizeof slot);
        EXPECT_TRUE(CF_FAILED(trace_param_init(&slot, c.type, c.value)));
        const TraceParam zero{};
        EXPECT_EQ(std::memcmp(&slot, &zero, sizeof slot), 0);
        // An empty slot is safe to clear and to write.
        trace_set_level(2);
        // The empty slot is named by %1 and adds nothing, so the message comes out as "[]" without
        // the extra space that an unnamed parameter would bring.
        EXPECT_EQ(trace_engine_write(engine_, 0, 0, 2, "[%1]", 0, 1, &slot), RESULT_OK);
        // Clearing must not treat leftover bytes as a text pointer to free; the zeroed type rules
        // that out.
        EXPECT_EQ(trace_param_clear(&slot, 1), RESULT_OK);
    }
    // The lines are read once, after all cases, and each must show the same message.
    for (const auto& line : lines()) EXPECT_TRUE(is_trace_line(line, source_name, 2, "[]"));
}

// A count of zero succeeds before the pointer is looked at, so null is accepted, and a real slot
// is left alone even when its bytes are junk.
TEST_F(CftraceBadInput, ClearingNothingIsFine)
{
    EXPECT_EQ(trace_param_clear(nullptr, 0), RESULT_OK);
    TraceParam slot;
    std::memset(&slot, 0xA5, sizeof slot);
    EXPECT_EQ(trace_param_clear(&slot, 0), RESULT_OK);
    // Still the fill value: clearing would have zeroed it.
    EXPECT_EQ(slot.opaque[0], 0xA5);
}

}  // namespace
}  // namespace cf::trace::test

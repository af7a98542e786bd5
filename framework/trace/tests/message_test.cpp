// Parameters in a message: placeholders, the hex form, appended leftovers, one line always.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "trace_file.hpp"

namespace cf::trace::test {
namespace {

// A table row's parameter, held by value so that the case owns its text. `type` decides which of
// the other two members write_with reads; the unused one stays empty or 0.
struct Param {
    std::int32_t type;
    std::string text;
    std::int32_t number;
};

Param text(std::string value) { return {TRACE_PARAM_TEXT, std::move(value), 0}; }
Param number(std::int32_t value) { return {TRACE_PARAM_INT32, {}, value}; }

::testing::AssertionResult all_zero(const TraceParam* slots, std::size_t count)
{
    // Looks at the opaque bytes of the first `count` slots only and stops at the first slot with a
    // byte other than zero, so the failure names that slot.
    for (std::size_t i = 0; i < count; ++i)
        for (const std::uint8_t byte : slots[i].opaque)
            if (byte != 0) return ::testing::AssertionFailure() << "slot " << i << " is not cleared";
    return ::testing::AssertionSuccess();
}

class CftraceMessage : public TraceFileTest {
protected:
    // Writes the way the component does: a record of nine uninitialised slots, each text buffer
    // overwritten and gone before the write, the slots cleared after it.
    CFRESULT write_with(const char* message, const std::vector<Param>& params)
    {
        std::array<TraceParam, 9> record;
        // The 0xA5 pattern stands in for whatever an uninitialised slot may hold: init has to cope
        // with it, and any of it that clear leaves behind is found by all_zero.
        std::memset(record.data(), 0xA5, sizeof record);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Param& p = params[i];
            if (p.type == TRACE_PARAM_TEXT) {
                std::string buffer = p.text;
                EXPECT_EQ(trace_param_init(&record[i], p.type, buffer.c_str()), RESULT_OK);
                // With the source overwritten before the write, a slot that kept only the pointer
                // would put '#' characters or freed memory in the line instead of the text.
                std::fill(buffer.begin(), buffer.end(), '#');
            } else {
                std::int32_t value = p.number;
                EXPECT_EQ(trace_param_init(&record[i], p.type, &value), RESULT_OK);
                // The same trap for integers: a slot that kept the address would print -1.
                value = -1;
            }
        }
        // The count travels as one byte and `record` has nine slots, so a case may list at most
        // nine parameters; the loop above does not check this.
        const auto count = static_cast<std::uint8_t>(params.size());
        const CFRESULT result = trace_engine_write(engine_, 0, 0, 2, message, 0, count, count > 0 ? record.data() : nullptr);
        EXPECT_EQ(trace_param_clear(record.data(), count), RESULT_OK);
        EXPECT_TRUE(all_zero(record.data(), count));
        return result;
    }
};

TEST_F(CftraceMessage, FillsAndAppendsParameters)
{
    struct Case {
        const char* message;
        std::vector<Param> params;
        const char* expected;
    };
    // How the expected texts come about: in "only %2" the placeholder takes "b", then the unused
    // "a" and 3 follow in order, each after a space. "%12" is %1 followed by the character 2, so
    // "a" and "b" give "a2 b". Inserted text is not scanned again: %1 filled with "%2" stays "%2".
    // The :x form writes eight upper-case hex digits for a number (255 is 0x000000FF) and changes
    // nothing for text. A placeholder without a parameter stays as written.
    const Case cases[] = {
        {"CUserProfile::Read, Context %1 not found", {text("Machine")}, "CUserProfile::Read, Context Machine not found"},
        {"Could not create AccessControlSource - Mandatory component, ErrCode %1:x ",
         {number(static_cast<std::int32_t>(0x80000000u))},
         "Could not create AccessControlSource - Mandatory component, ErrCode 0x80000000 "},
        {"CUserProfile::Initialize, Exception: ", {text("bad allocation")}, "CUserProfile::Initialize, Exception:  bad allocation"},
        {"code %1:x", {number(255)}, "code 0x000000FF"},
        {"code %1:x", {number(-1)}, "code 0xFFFFFFFF"},
        {"count %1", {number(-42)}, "count -42"},
        {"name %1:x", {text("Key")}, "name Key"},
        {"%2 before %1", {text("a"), text("b")}, "b before a"},
        {"%1 and %1 again", {text("twice")}, "twice and twice again"},
        {"only %2", {text("a"), text("b"), number(3)}, "only b a 3"},
        {"no placeholders", {number(1), text("two")}, "no placeholders 1 two"},
        {"%1%2%3%4%5%6%7%8%9",
         {text("1"), text("2"), text("3"), text("4"), text("5"), text("6"), text("7"), text("8"), text("9")},
         "123456789"},
        {"%9 %8 %7 %6 %5 %4 %3 %2 %1",
         {number(1), number(2), number(3), number(4), number(5), number(6), number(7), number(8), number(9)},
         "9 8 7 6 5 4 3 2 1"},
        {"nine:", {number(1), number(2), number(3), number(4), number(5), number(6), number(7), number(8), number(9)},
         "nine: 1 2 3 4 5 6 7 8 9"},
        {"100% sure, %0, %", {}, "100% sure, %0, %"},
        {"missing %3", {text("a")}, "missing %3 a"},
        {"%12", {text("a"), text("b")}, "a2 b"},
        {"%1x %1:y", {text("a")}, "ax a:y"},
        {"%%1", {text("a")}, "%a"},
        {"%1", {text("%2"), text("x")}, "%2 x"},
        {"[%1]", {text("")}, "[]"},
        {"tab\there, line\nthere\r", {}, "tab\\there, line\\nthere\\r"},
        {"value %1", {text("a\tb\nc\rd")}, "value a\\tb\\nc\\rd"},
        {"appended", {text("x\ny")}, "appended x\\ny"},
        {"", {}, ""},
    };
    // The cases are written at level 2, so the level is set to match; TearDown puts the saved one
    // back.
    trace_set_level(2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.message);
        EXPECT_EQ(write_with(c.message, c.params), RESULT_OK);
        const auto written = lines();
        // The whole file is read again after each case, so case i must leave i + 1 lines. A line
        // feed that got through unescaped would raise the count, and the assert also guards
        // written[i].
        ASSERT_EQ(written.size(), i + 1);
        EXPECT_TRUE(is_trace_line(written[i], source_name, 2, c.expected));
    }
}

TEST_F(CftraceMessage, NullTextParameterIsEmpty)
{
    trace_set_level(2);
    TraceParam slot;
    // Null text must be accepted and count as a parameter with empty text, so that "[%1]" becomes
    // "[]" rather than keeping its placeholder.
    ASSERT_EQ(trace_param_init(&slot, TRACE_PARAM_TEXT, nullptr), RESULT_OK);
    EXPECT_EQ(trace_engine_write(engine_, 0, 0, 2, "[%1]", 0, 1, &slot), RESULT_OK);
    EXPECT_EQ(trace_param_clear(&slot, 1), RESULT_OK);
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(is_trace_line(written[0], source_name, 2, "[]"));
}

TEST_F(CftraceMessage, NonAsciiTextPassesThroughUnchanged)
{
    trace_set_level(2);
    char* narrow = trace_string_wide_to_narrow(u"Gr\u00FC\u00DFe \u20AC \U0001F600");
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(write(2, narrow), RESULT_OK);
    // The narrowed copy belongs to the test and may go as soon as the write has returned.
    trace_free(narrow);
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    // Two bytes each for U+00FC and U+00DF, three for U+20AC and four for the surrogate pair of
    // U+1F600. The literal is split before the "e" because a hex escape would take that letter in
    // as another digit.
    EXPECT_TRUE(is_trace_line(written[0], source_name, 2, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace cf::trace::test

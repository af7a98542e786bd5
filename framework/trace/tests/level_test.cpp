// The level word: where it starts, who changes it, and the low-three-bits rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "trace_file.hpp"

namespace cf::trace::test {
namespace {

using CftraceLevel = TraceFileTest;

// Tries pairs of level word and message level, and checks after each write whether the file grew
// by a line.
TEST_F(CftraceLevel, WritesWhenTheLevelIsWithinTheLowThreeBits)
{
    struct Case {
        std::uint32_t word;
        std::uint32_t level;
        bool written;
    };
    // The word counts modulo 8: 0x0A acts as 2, while 0x08 and 0xFFFFFFF8 act as 0 and silence
    // levels 1 and 2. The message level is not reduced, so 8 fails even against 0x0F, which acts
    // as 7.
    const Case cases[] = {
        {2, 2, true},     {2, 3, false},    {4, 2, true},    {4, 4, true},      {4, 5, false},
        {7, 7, true},     {0x0A, 2, true},  {0x0A, 3, false}, {0x08, 2, false}, {0x08, 1, false},
        {0x0F, 7, true},  {0x0F, 8, false}, {0xFFFFFFF8u, 1, false},
    };
    // The file keeps the lines of earlier cases, so the expected count is a running total.
    std::size_t expected_lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("word " + std::to_string(c.word) + ", level " + std::to_string(c.level));
        trace_set_level(c.word);
        // The word is stored whole; the mask is applied only when a message is written.
        EXPECT_EQ(*level_word_, c.word);
        // A message dropped for its level still returns RESULT_OK, so only the file tells the two
        // outcomes apart.
        EXPECT_EQ(write(c.level, "probe"), RESULT_OK);
        if (c.written) ++expected_lines;
        const auto written = lines();
        // Stops the test on a mismatch, so back() below is known to be the line this case wrote.
        ASSERT_EQ(written.size(), expected_lines);
        if (c.written) {
            EXPECT_TRUE(is_trace_line(written.back(), source_name, c.level, "probe"));
        }
    }
}

// Two engines get the same address, so a single trace_set_level shows through both pointers and
// governs writes through the second engine.
TEST_F(CftraceLevel, EveryEngineSeesTheOneWord)
{
    void* other = nullptr;
    volatile std::uint32_t* other_word = nullptr;
    ASSERT_EQ(trace_engine_create("Store", "Plugin", 0, 0, true, &other, &other_word), RESULT_OK);
    EXPECT_EQ(other_word, level_word_);

    trace_set_level(3);
    EXPECT_EQ(*other_word, 3u);
    EXPECT_EQ(trace_engine_write(other, 0, 0, 3, "other engine", 0, 0, nullptr), RESULT_OK);
    // Level 3 passed under word 3; under word 0 the same level is dropped, which leaves one line
    // in all.
    trace_set_level(0);
    EXPECT_EQ(trace_engine_write(other, 0, 0, 3, "silenced", 0, 0, nullptr), RESULT_OK);
    EXPECT_EQ(trace_engine_destroy(other), RESULT_OK);

    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(is_trace_line(written[0], "Store/Plugin", 3, "other engine"));
}

TEST_F(CftraceLevel, DisabledEngineWritesNothing)
{
    void* disabled = nullptr;
    ASSERT_EQ(trace_engine_create("Core", "Quiet", 0, 0, false, &disabled, nullptr), RESULT_OK);
    // At 7 the word would let level 1 through, so only the engine's disabled flag can hold the
    // message back.
    trace_set_level(7);
    EXPECT_EQ(trace_engine_write(disabled, 0, 0, 1, "never", 0, 0, nullptr), RESULT_OK);
    EXPECT_EQ(trace_engine_destroy(disabled), RESULT_OK);
    EXPECT_TRUE(lines().empty());
}

// Run by the CftraceLoad.* CTest entries, each of which starts the program with its own
// CF_TRACE_LEVEL and the word the library must make of it.
TEST(CftraceLoad, LevelWordStartsFromTheEnvironment)
{
    const char* expected = std::getenv("CF_TRACE_EXPECT_LEVEL");
    if (expected == nullptr) GTEST_SKIP() << "only meaningful with CF_TRACE_LEVEL set by the test entry";
    void* engine = nullptr;
    volatile std::uint32_t* word = nullptr;
    ASSERT_EQ(trace_engine_create("Core", "Load", 0, 0, true, &engine, &word), RESULT_OK);
    // The unmasked word is compared, so an expected value above 7 must match in full.
    EXPECT_EQ(*word, std::stoul(expected));
    EXPECT_EQ(trace_engine_destroy(engine), RESULT_OK);
}

}  // namespace
}  // namespace cf::trace::test

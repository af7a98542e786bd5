// A fixture that points CF_TRACE_FILE at a fresh file, gives the test an engine, reads the
// lines back and puts the level word back as it found it.
#ifndef CF_TRACE_TESTS_TRACE_FILE_HPP
#define CF_TRACE_TESTS_TRACE_FILE_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cf/cf_trace.h"

namespace cf::trace::test {

// The five tab-separated fields of one line, without its line feed.
struct TraceLine {
    std::string stamp;
    std::string thread;
    std::string source;
    std::string level;
    std::string message;
};

std::optional<TraceLine> parse_line(std::string_view line);
::testing::AssertionResult is_time_stamp(std::string_view text);
::testing::AssertionResult is_decimal(std::string_view text);
// A well-formed line of `source` at `level` carrying `message`.
::testing::AssertionResult is_trace_line(std::string_view line, std::string_view source, std::uint32_t level,
                                         std::string_view message);
// Lines of a text in which every line ends in a line feed.
::testing::AssertionResult split_lines(const std::string& text, std::vector<std::string>& lines);

// A path in the temporary folder that no other test (or other run) uses.
std::filesystem::path unique_trace_path(std::string_view purpose);
std::string read_file(const std::filesystem::path& path);

inline constexpr const char* source_name = "Core/UserProfileComponent";

class TraceFileTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The lines written to the fixture's file so far.
    std::vector<std::string> lines() const;
    CFRESULT write(std::uint32_t level, const char* text) const;

    std::filesystem::path path_;
    void* engine_ = nullptr;
    volatile std::uint32_t* level_word_ = nullptr;

private:
    std::uint32_t saved_level_ = 0;
};

}  // namespace cf::trace::test

#endif  // CF_TRACE_TESTS_TRACE_FILE_HPP

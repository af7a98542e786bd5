/*
 * Reads trace output back and checks it, and gives each test its own file and engine. The fixture
 * points the environment variable at an unused path before it creates the engine, and remembers
 * the level. Tests write through the engine; the file's text is then split into lines, and each
 * line into five fields that are compared one by one. The checks return assertion results, so a
 * mismatch carries its reason to the test. On the way out the level is restored and the engine
 * destroyed before the file is removed.
 */
#include "trace_file.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "environment.hpp"

namespace cf::trace::test {

std::optional<TraceLine> parse_line(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // The last field runs to the end of the line. Empty fields are kept, so two tabs in a row
        // still count as a field.
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // A tab that reached the message unescaped makes a sixth field, so such a line is rejected
    // here.
    if (fields.size() != 5) return std::nullopt;
    return TraceLine{fields[0], fields[1], fields[2], fields[3], fields[4]};
}

::testing::AssertionResult is_time_stamp(std::string_view text)
{
    // Each 'd' stands for one digit and every other character for itself. Only the shape is
    // tested: a month of 99 would pass.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    // A wrong length keeps the loop from starting, so text[i] stays within the text.
    bool fits = text.size() == shape.size();
    for (std::size_t i = 0; fits && i < shape.size(); ++i)
        fits = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (fits) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "time stamp \"" << text << "\" is not shaped " << shape;
}

::testing::AssertionResult is_decimal(std::string_view text)
{
    // Empty text needs its own test, because the search for a non-digit finds nothing there
    // either.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" is not a decimal number";
}

::testing::AssertionResult is_trace_line(std::string_view line, std::string_view source, std::uint32_t level,
                                         std::string_view message)
{
    const auto fields = parse_line(line);
    if (!fields) return ::testing::AssertionFailure() << "\"" << line << "\" does not have five tab-separated fields";
    if (auto stamp = is_time_stamp(fields->stamp); !stamp) return stamp << " in \"" << line << "\"";
    if (auto thread = is_decimal(fields->thread); !thread) return thread << " (thread id) in \"" << line << "\"";
    if (fields->source != source)
        return ::testing::AssertionFailure() << "source \"" << fields->source << "\", expected \"" << source << "\"";
    if (fields->level != std::to_string(level))
        return ::testing::AssertionFailure() << "level " << fields->level << ", expected " << level;
    if (fields->message != message)
        return ::testing::AssertionFailure() << "message \"" << fields->message << "\", expected \"" << message << "\"";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult split_lines(const std::string& text, std::vector<std::string>& lines)
{
    lines.clear();
    // A missing final line feed means the last line was cut off. Empty text is valid and gives no
    // lines. Past this check each find below succeeds, so `end` is a real position.
    if (!text.empty() && text.back() != '\n')
        return ::testing::AssertionFailure() << "the text does not end in a line feed: \"" << text << "\"";
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return ::testing::AssertionSuccess();
}

std::filesystem::path unique_trace_path(std::string_view purpose)
{
    std::random_device random;
    std::ostringstream name;
    // Only a name is made, not the file, because tests rely on the path not existing yet. Two
    // random numbers make a clash between runs unlikely.
    name << "cftrace_" << purpose << '_' << std::hex << random() << random() << ".log";
    return std::filesystem::temp_directory_path() / name.str();
}

std::string read_file(const std::filesystem::path& path)
{
    // Binary mode shows the bytes as written. A file that cannot be opened reads as empty text,
    // which split_lines turns into no lines.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void TraceFileTest::SetUp()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = unique_trace_path(std::string(info->test_suite_name()) + "_" + info->name());
    set_environment("CF_TRACE_FILE", path_.string().c_str());
    ASSERT_EQ(trace_engine_create("Core", "UserProfileComponent", 0, 0, true, &engine_, &level_word_), RESULT_OK);
    // The word is read on the next line, so a null address has to end the set-up here.
    ASSERT_NE(level_word_, nullptr);
    saved_level_ = *level_word_;
}

void TraceFileTest::TearDown()
{
    // The level is set without naming an engine, so a changed value would carry over into the next
    // test.
    trace_set_level(saved_level_);
    // Null when creating the engine failed or when a test destroyed it itself.
    if (engine_ != nullptr) {
        EXPECT_EQ(trace_engine_destroy(engine_), RESULT_OK);
    }
    set_environment("CF_TRACE_FILE", nullptr);
    // With its last engine gone the library has closed the file, so it can be removed everywhere.
    std::error_code ignored;
    // Some tests never write to the file, so its absence is no failure.
    std::filesystem::remove(path_, ignored);
}

std::vector<std::string> TraceFileTest::lines() const
{
    std::vector<std::string> result;
    EXPECT_TRUE(split_lines(read_file(path_), result));
    return result;
}

CFRESULT TraceFileTest::write(std::uint32_t level, const char* text) const
{
    // With no parameters a placeholder in the text is written as it stands.
    return trace_engine_write(engine_, 0, 0, level, text, 0, 0, nullptr);
}

}  // namespace cf::trace::test

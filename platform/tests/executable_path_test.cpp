// The program's own file, as the system knows it: what a program builds its module paths from.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"

namespace {

void anchor() {}

std::filesystem::path utf8_path(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

TEST(ExecutablePathTest, NamesThisProgramsFileWhateverTheWorkingFolder)
{
    const std::filesystem::path before = std::filesystem::current_path();
    const std::string path = cf::platform::executable_path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(cf::platform::is_absolute_path(path)) << path;
    EXPECT_EQ(utf8_path(path).stem().string(), "platform_tests") << path;
    EXPECT_TRUE(std::filesystem::is_regular_file(utf8_path(path))) << path;

    // The folder of an address in the main program is that file's folder, also after the
    // working folder has changed.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    EXPECT_EQ(cf::platform::executable_path(), path);
    EXPECT_EQ(utf8_path(cf::platform::module_folder(reinterpret_cast<const void*>(&anchor))),
              utf8_path(path).parent_path());
    std::filesystem::current_path(before);
}

}  // namespace

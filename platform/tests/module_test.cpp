// cf::platform::Module: loading by path, the three entry points, the file names, and when the
// module is unloaded.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/platform.h"

namespace platform_tests {
namespace {

// Only the address of this function matters: it lies inside the test program, so module_folder
// answers with the folder the program was started from, wherever the working folder is.
void anchor() {}

// Joins that folder, the separator, the base name and the platform's suffix. On Linux
// "platform_probe_module" ends as "/platform_probe_module.so", with no "lib" in front, so the
// probe modules must lie beside the test program under exactly these names.
std::string probe_file(const char* base)
{
    return cf::platform::module_folder(reinterpret_cast<const void*>(&anchor)) + cf::platform::path_separator + base +
           cf::platform::module_suffix;
}

TEST(PlatformModule, FileNamesFollowThePlatform)
{
#ifdef _WIN32
    EXPECT_STREQ(cf::platform::module_suffix, ".dll");
    EXPECT_EQ(cf::platform::framework_library_file("cfcore"), "cfcore.dll");
#else
    EXPECT_STREQ(cf::platform::module_suffix, ".so");
    EXPECT_EQ(cf::platform::framework_library_file("cfcore"), "libcfcore.so");
#endif
}

TEST(PlatformModule, AModuleThatCannotBeLoadedComesWithTheReason)
{
    const cf::platform::Outcome<cf::platform::Module> loaded =
        cf::platform::Module::load(probe_file("platform_absent_module"));
    EXPECT_FALSE(loaded);
    const cf::platform::Module& module = loaded.value;
    EXPECT_EQ(module.handle(), nullptr);
    EXPECT_FALSE(loaded.reason.text().empty());
    EXPECT_FALSE(module.entry_points().complete());
    EXPECT_EQ(module.function<CfInitModuleFn>("CfInitModule"), nullptr);
}

TEST(PlatformModule, EntryPointsAndWhatIsMissing)
{
    struct Case {
        const char* base;
        bool complete;
        const char* missing;
    };
    const Case cases[] = {
        {"platform_probe_module", true, ""},
        {"platform_partial_module", false, "CfInitModule, CfExitModule"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        const cf::platform::Outcome<cf::platform::Module> loaded = cf::platform::Module::load(probe_file(c.base));
        ASSERT_TRUE(loaded) << loaded.reason.text();
        const cf::platform::Module& module = loaded.value;
        const cf::platform::ModuleEntryPoints entry = module.entry_points();
        EXPECT_EQ(entry.complete(), c.complete);
        EXPECT_EQ(entry.missing(), c.missing);
        ASSERT_NE(entry.create, nullptr);
        int anything = 0;
        void* result = &anything;
        EXPECT_EQ(entry.create(nullptr, nullptr, nullptr, nullptr, &result), RESULT_CLASS_NOT_AVAILABLE);
        EXPECT_EQ(result, nullptr);
        if (entry.init != nullptr) {
            EXPECT_EQ(entry.init(), RESULT_OK);
        }
        if (entry.exit != nullptr) {
            EXPECT_EQ(entry.exit(), RESULT_OK);
        }
    }
}

TEST(PlatformModule, NoEntryPointsAreMissingNamesAllThree)
{
    EXPECT_EQ(cf::platform::ModuleEntryPoints{}.missing(), "CfInitModule, CfCreateInstanceModule, CfExitModule");
}

TEST(PlatformModule, MovingHandsTheReferenceOnAndReleaseKeepsTheModule)
{
    cf::platform::Outcome<cf::platform::Module> loaded = cf::platform::Module::load(probe_file("platform_probe_module"));
    ASSERT_TRUE(loaded) << loaded.reason.text();
    cf::platform::Module first = std::move(loaded.value);
    const cf::platform::module_handle handle = first.handle();

    cf::platform::Module second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.handle(), handle);
    cf::platform::Module third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(third.handle(), handle);

    // A released reference is the caller's: the module stays while it is given back by hand.
    const cf::platform::module_handle kept = third.release();
    EXPECT_FALSE(third);
    EXPECT_EQ(kept, handle);
    EXPECT_NE(cf::platform::find_symbol(kept, "CfCreateInstanceModule"), nullptr);
    cf::platform::unload_module(kept);
}

}  // namespace
}  // namespace platform_tests

// upctl loads its module and data sources from the folder of its own program file, however it
// was started: a bare name found through PATH or a link elsewhere must not make the working
// folder (or the link's folder) the one whose libraries run with the user's rights.
#include "tools/upctl/tests/upctl_process.h"

#include <filesystem>

namespace upctl_test {
namespace {

// Files that a loader would take for modules but that cannot be loaded: a program that loads
// one of them fails, one that ignores them works.
void plant_modules(const std::filesystem::path& folder)
{
    for (const char* name : {"userprofile.so", "userprofile_sqlite.so", "libcffoundation.so", "libcfcore.so"})
        write_file((folder / name).string(), "not a module, planted by the test\n");
}

TEST(ModuleFolderTest, TheModulesBesideTheProgramFileAreLoaded)
{
    const std::filesystem::path program = std::filesystem::canonical(UPCTL_PROGRAM);
    TempFolder folder;
    const std::filesystem::path planted = folder.path() / "planted";
    const std::filesystem::path links = folder.path() / "links";
    std::filesystem::create_directories(planted);
    std::filesystem::create_directories(links);
    plant_modules(planted);
    plant_modules(links);
    std::filesystem::create_symlink(program, links / "upctl");
    std::filesystem::create_symlink(links / "upctl", links / "upctl-again");

    struct Case {
        const char* name;
        Start start;
    };
    const Case cases[] = {
        {"by its full path from a folder of planted modules", {program.string(), planted.string(), {}, {}, {}}},
        {"through PATH from a folder of planted modules", {"upctl", planted.string(), program.parent_path().string(), {}, {}}},
        {"through a link beside planted modules", {(links / "upctl").string(), folder.path().string(), {}, {}, {}}},
        {"through a link to a link, started from its folder", {"./upctl-again", links.string(), {}, {}, {}}},
        {"through a link found on PATH", {"upctl", planted.string(), links.string(), {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder own;
        const std::string db = own.file("profiles.db");
        EXPECT_TRUE(succeeds(run_upctl_as(c.start, {"--db", db, "add", "alice", "color", "Blue"})));
        EXPECT_TRUE(prints_lines(run_upctl_as(c.start, {"--db", db, "read", "alice", "color"}), {"Blue"}));
    }
}

}  // namespace
}  // namespace upctl_test

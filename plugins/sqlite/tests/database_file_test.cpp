// The database file: where it lies, who may read it, and what kind of file it is.
#include <fstream>
#include <iterator>
#include <sstream>

#include "plugins/sqlite/schema.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"

namespace sqlite_test {
namespace {

using std::filesystem::perms;
using support::Str;

#ifdef _WIN32
constexpr bool kFileModes = false;  // Windows keeps access lists, not modes
#else
constexpr bool kFileModes = true;
#endif

::testing::AssertionResult has_mode(const std::filesystem::path& path, perms expected)
{
    // The mask keeps the set-id and sticky bits as well as the nine access bits, so an unexpected
    // special bit fails the comparison too. A 0644 file is reported as "644, not 600".
    const perms actual = std::filesystem::status(path).permissions() & perms::all;
    if (actual == expected) return ::testing::AssertionSuccess();
    std::ostringstream modes;
    modes << std::oct << static_cast<unsigned>(actual) << ", not " << static_cast<unsigned>(expected);
    return ::testing::AssertionFailure() << path << " has mode " << modes.str();
}

void commit_one_value(Host host)
{
    // A failed ASSERT leaves this helper alone, not the test that called it; the caller goes on to
    // its own checks of the file.
    ASSERT_EQ(add(host, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
    ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
}

TEST_F(SqliteSourceTest, TheFileIsOwnerOnlyAtTheCurrentSchemaVersionWithARollbackJournal)
{
    commit_one_value(host_with(u"Plant1"));

    if (kFileModes) {
        EXPECT_TRUE(has_mode(database, perms::owner_read | perms::owner_write));
    }
    EXPECT_EQ(StoredFile(database).user_version(), sqlite_source::kSchemaVersion);
    // Header bytes 18 and 19 are 1 for the rollback journal and 2 for write-ahead logging.
    std::ifstream in(database, std::ios::binary);
    const std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // SQLite's header fills the first 100 bytes. A shorter file must end the test here, before
    // bytes 18 and 19 are indexed.
    ASSERT_GE(header.size(), 100u);
    // The length is given because the signature is 15 characters and a NUL; built from the literal
    // alone, the string would stop at 15 and never match.
    EXPECT_EQ(header.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(header[18], 1);
    EXPECT_EQ(header[19], 1);
    EXPECT_FALSE(std::filesystem::exists(folder / "profiles.db-journal")) << "the journal is deleted at commit";
    EXPECT_FALSE(std::filesystem::exists(folder / "profiles.db-wal"));
}

TEST_F(SqliteSourceTest, WithoutACreationStringTheFileLiesInTheUsersDataFolder)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::optional<std::string>>> variables;
        std::filesystem::path expected_folder;  // relative to the test's folder
    };
#ifdef _WIN32
    const Case cases[] = {
        {"LOCALAPPDATA", {{"LOCALAPPDATA", "local"}}, "local/userprofile"},
    };
#else
    // An empty optional unsets the variable. The last case has a home folder of its own, so that
    // the file left by the case before it cannot satisfy the check.
    const Case cases[] = {
        {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "xdg/data"}, {"HOME", "home"}}, "xdg/data/userprofile"},
        {"HOME without XDG_DATA_HOME", {{"XDG_DATA_HOME", std::nullopt}, {"HOME", "home"}},
         "home/.local/share/userprofile"},
        {"a relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "relative/data"}, {"HOME", "home2"}},
         "home2/.local/share/userprofile"},
    };
#endif
    use_default_database();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [variable, value] : c.variables) {
            // True when the value starts with "relative". Such a value is set as it stands, while
            // "home" becomes the full path of that folder inside the test's own, so the real data
            // folder is not used.
            const bool relative = value && value->rfind("relative", 0) == 0;
            set_variable(variable, value ? std::optional<std::string>(relative ? *value : utf8_path(folder / *value))
                                         : std::nullopt);
        }
        // A source keeps the default path it found first, so each case needs a new host, made
        // after its variables are set.
        commit_one_value(host_with(u"Plant1"));

        const auto file = folder / c.expected_folder / "profiles.db";
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(StoredFile(file).context_names(), std::vector<std::u16string>{u"Plant1"});
        if (kFileModes) {
            EXPECT_TRUE(has_mode(file, perms::owner_read | perms::owner_write));
            // A folder needs the execute bit to be entered, hence 0700 here against 0600 for the
            // file.
            EXPECT_TRUE(has_mode(file.parent_path(), perms::owner_all));
            // Folders made on the way are the owner's alone too.
            EXPECT_TRUE(has_mode(file.parent_path().parent_path(), perms::owner_all));
        }
    }
}

#ifndef _WIN32
// ':' and '?' cannot be in a Windows file name.
TEST_F(SqliteSourceTest, ACreationStringBeginningWithFileIsAPlainFileName)
{
    // Makes the test's folder the current one, since the name below is relative. The old folder is
    // stored before the change and restored by the destructor, even when an ASSERT returns early.
    struct WorkingFolder {
        explicit WorkingFolder(const std::filesystem::path& path) : old(std::filesystem::current_path())
        {
            std::filesystem::current_path(path);
        }
        ~WorkingFolder() { std::filesystem::current_path(old); }
        std::filesystem::path old;
    } working(folder);

    // Read as a URI, this would be a database in memory, gone with its connection.
    const std::string name = "file:profiles.db?mode=memory";
    use_database(name);
    commit_one_value(host_with(u"Plant1"));

    // The whole string, "?mode=memory" included, must be the name of a file on disk.
    ASSERT_TRUE(std::filesystem::exists(folder / name));
    // A second host finds the value through the file, which a database private to the first
    // connection could not offer.
    Host reader = host_with(u"Plant1");
    EXPECT_EQ(read(reader, u"Plant1", u"alice", u"color"), Values{u"blue"});
}
#endif

}  // namespace
}  // namespace sqlite_test

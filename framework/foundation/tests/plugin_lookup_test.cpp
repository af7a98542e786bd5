// Where the value for a key is found: CF_PLUGIN_<KEY>, the registry file, the default file
// beside the library, and which of them wins.
#include <fstream>

#include "foundation_fixture.h"
#include "platform/platform.h"

namespace cf::foundation::test {
namespace {

using FoundationLookupTest = FoundationTest;

// Each variable carries its own name as the creation string, so what the probe receives tells
// which variable was read.
TEST_F(FoundationLookupTest, VariableNameIsTheKeyUpperCasedWithOtherCharactersAsUnderscores)
{
    struct Case {
        std::u16string_view key;
        const char* variable;
    };
    const Case cases[] = {
        {u"UserProfileSource", "CF_PLUGIN_USERPROFILESOURCE"},
        {u"my-key.2", "CF_PLUGIN_MY_KEY_2"},
        {u"already_UPPER_09", "CF_PLUGIN_ALREADY_UPPER_09"},
        {u"with blank", "CF_PLUGIN_WITH_BLANK"},
        {u"Schl\u00FCssel", "CF_PLUGIN_SCHL_SSEL"},
        {u"pair\U0001F600", "CF_PLUGIN_PAIR__"},  // one '_' per unit of the surrogate pair
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        set_variable(c.variable, plugin_value(probe_module(), CLSID_ProbeObject, c.variable));
        ProbeCall call{};
        ASSERT_TRUE(create_probe(c.key, call));
        const std::string expected = c.variable;
        // Widening char by char is enough here because the variable names are plain ASCII.
        EXPECT_TRUE(received_creation(call, std::u16string(expected.begin(), expected.end())));
        // Unset at once, so that a later key cannot succeed through an earlier case's variable.
        set_variable(c.variable, std::nullopt);
    }
}

TEST_F(FoundationLookupTest, RegistryFileLines)
{
    const std::string probe = plugin_value(probe_module(), CLSID_ProbeObject);
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::u16string_view> creation;  // nullopt: the key is not found
    };
    // Most creation strings name the line that should win, so a wrong match shows up as a wrong
    // string. The near-miss keys carry the unusable value "nothing|here", which would make
    // creation fail if one of them matched. Only the first two '|' separate parts; later ones
    // belong to the creation string. Blanks are trimmed at the ends of the whole value, so in "|
    // two  words " the leading blanks, shielded by the '|', survive and the trailing one goes.
    const Case cases[] = {
        {"comments, blank lines and blanks around key and value",
         "# plug-ins of this host\n\n \t \n   Probe \t=  " + probe + "|one   # why this one\n", u"one"},
        {"key matched without regard to case", "PROBE = " + probe + "|two\n", u"two"},
        {"first matching line wins", "probe = " + probe + "|first\nProbe = " + probe + "|second\n", u"first"},
        {"line without '=' skipped", "this line says nothing\nProbe = " + probe + "|after\n", u"after"},
        {"line with an empty key skipped", "= " + probe + "|empty\nProbe = " + probe + "|named\n", u"named"},
        {"carriage returns of CRLF files", "Other = x\r\nProbe = " + probe + "|crlf\r\n", u"crlf"},
        {"no line break after the last line", "Probe = " + probe + "|last", u"last"},
        {"byte order mark", "\xEF\xBB\xBFProbe = " + probe + "|marked\n", u"marked"},
        {"longer and shorter keys do not match",
         "ProbeX = nothing|here\nXProbe = nothing|here\nProb = nothing|here\nProbe = " + probe + "|exact\n",
         u"exact"},
        {"commented-out line ignored", "# Probe = " + probe + "|old\nProbe = " + probe + "|new\n", u"new"},
        {"'#' ends the value", "Probe = " + probe + "|before#after\n", u"before"},
        {"'|' inside the creation string", "Probe = " + probe + "|a|b||c\n", u"a|b||c"},
        {"blanks inside the creation string kept", "Probe = " + probe + "|  two  words \n", u"  two  words"},
        {"other keys only", "Other = " + probe + "|other\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is replaced for each case under the same path, so the library has to read it
        // afresh at each call.
        write_file(registry_file, c.file);
        if (c.creation) {
            ProbeCall call{};
            ASSERT_TRUE(create_probe(u"Probe", call));
            EXPECT_TRUE(same_id(call.class_id, CLSID_ProbeObject));
            EXPECT_TRUE(received_creation(call, c.creation));
        } else {
            void* plugin = &plugin;
            // The file exists but lacks the key, which gives the same result as having no file at
            // all.
            EXPECT_EQ(create(u"Probe", &plugin), RESULT_CLASS_NOT_AVAILABLE);
            EXPECT_EQ(plugin, nullptr);
        }
    }
}

TEST_F(FoundationLookupTest, SkippedLinesAreTracedWithFileAndLine)
{
    write_file(registry_file, "# fine\nno equals sign\n= no key\nProbe = " + probe_module() + "|" +
                                  class_id_text(CLSID_ProbeObject) + "\n");
    void* plugin = nullptr;
    ASSERT_EQ(create(u"Probe", &plugin), RESULT_OK);
    EXPECT_TRUE(release_sole_reference(plugin));
    const std::string file = registry_file.string();
    // The call succeeded, yet the skipped lines are still reported, so a mistyped entry is noticed
    // even when another line serves the key.
    EXPECT_TRUE(traced({"Probe", file, "line 2", "'='"}));
    EXPECT_TRUE(traced({"Probe", file, "line 3", "empty key"}));
    // A comment is skipped on purpose and must not be reported like a broken line.
    EXPECT_EQ(trace().find("line 1"), std::string::npos) << trace();
}

TEST_F(FoundationLookupTest, RelativeModulePathIsTakenFromTheRegistryFileFolder)
{
    // A copy of the probe that only the registry file's folder leads to.
    const auto copy = scratch / "modules" / (std::string("relative_probe") + platform::module_suffix);
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(probe_module(), copy);
    // The file moves into a folder of its own, beside "modules", so the variable has to be set
    // again; the library would otherwise go on looking at the old path.
    registry_file = scratch / "conf" / "plugins.conf";
    set_variable("CF_PLUGIN_REGISTRY", registry_file.string());
    const std::string relative = std::string("..") + platform::path_separator + "modules" +
                                 platform::path_separator + copy.filename().string();
    write_file(registry_file, "Probe = " + plugin_value(relative, CLSID_ProbeObject, "relative") + "\n");

    void* plugin = nullptr;
    ASSERT_EQ(create(u"Probe", &plugin), RESULT_OK) << trace();
    EXPECT_TRUE(release_sole_reference(plugin));
    // The copy is a probe with counters of its own, so an init_calls of 1 shows that this file was
    // loaded and not the probe beside the tests.
    const ProbeState state = probe_state(copy.string());
    EXPECT_EQ(state.init_calls, 1u);
    EXPECT_TRUE(received_creation(state.last, u"relative"));
}

TEST_F(FoundationLookupTest, RelativeModulePathInTheVariableIsTakenFromTheLibraryFolder)
{
    // Run from elsewhere, so that a path taken from the working folder would not be found.
    const auto working = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it must be put back before anything can
    // end the test.
    std::filesystem::current_path(scratch);
    set_variable("CF_PLUGIN_PROBE", plugin_value(std::string("foundation_probe_plugin") + platform::module_suffix,
                                                 CLSID_ProbeObject, "beside the library"));
    ProbeCall call{};
    // The outcome is kept and asserted only after the working folder is restored: an ASSERT_ here
    // would return at once on failure and leave later tests running in the scratch folder.
    const auto created = create_probe(u"Probe", call);
    std::filesystem::current_path(working);
    ASSERT_TRUE(created);
    EXPECT_TRUE(received_creation(call, u"beside the library"));
}

TEST_F(FoundationLookupTest, VariableWinsOverTheRegistryFile)
{
    // Both places hold a valid entry for the same module and class; only the creation string tells
    // which one was used.
    write_file(registry_file, "Probe = " + plugin_value(probe_module(), CLSID_ProbeObject, "file") + "\n");
    set_variable("CF_PLUGIN_PROBE", plugin_value(probe_module(), CLSID_ProbeObject, "variable"));
    ProbeCall call{};
    ASSERT_TRUE(create_probe(u"Probe", call));
    EXPECT_TRUE(received_creation(call, u"variable"));
}

TEST_F(FoundationLookupTest, EmptyVariableCountsAsUnset)
{
    write_file(registry_file, "Probe = " + plugin_value(probe_module(), CLSID_ProbeObject, "file") + "\n");
    // The variable exists but is empty. Were it taken as a value, it would be malformed and the
    // call would fail instead of going on to the file.
    set_variable("CF_PLUGIN_PROBE", "");
    ProbeCall call{};
    ASSERT_TRUE(create_probe(u"Probe", call));
    EXPECT_TRUE(received_creation(call, u"file"));
}

TEST_F(FoundationLookupTest, ChangesAreSeenAtTheNextCall)
{
    struct Step {
        const char* name;
        std::optional<std::string> variable;
        std::optional<std::string> file;  // nullopt: no registry file
        std::optional<std::u16string_view> creation;  // nullopt: not found
    };
    const std::string probe = plugin_value(probe_module(), CLSID_ProbeObject);
    // The steps build on one another, so their order matters. Unsetting the variable uncovers the
    // file entry it had hidden. "file one" and "file two" are equally long, so a change that shows
    // only in the content must be noticed too. The last step follows a failed lookup and proves
    // that "not found" is not remembered.
    const Step steps[] = {
        {"variable set", probe + "|one", "Probe = " + probe + "|file one\n", u"one"},
        {"variable changed", probe + "|two", "Probe = " + probe + "|file one\n", u"two"},
        {"variable unset", std::nullopt, "Probe = " + probe + "|file one\n", u"file one"},
        {"file rewritten", std::nullopt, "Probe = " + probe + "|file two\n", u"file two"},
        {"file removed", std::nullopt, std::nullopt, std::nullopt},
        {"variable set again", probe + "|three", std::nullopt, u"three"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // nullopt removes the variable, which lets the lookup go on to the file.
        set_variable("CF_PLUGIN_PROBE", step.variable);
        if (step.file) write_file(registry_file, *step.file);
        else std::filesystem::remove(registry_file);
        if (step.creation) {
            ProbeCall call{};
            ASSERT_TRUE(create_probe(u"Probe", call));
            EXPECT_TRUE(received_creation(call, step.creation));
        } else {
            void* plugin = nullptr;
            EXPECT_EQ(create(u"Probe", &plugin), RESULT_CLASS_NOT_AVAILABLE);
            EXPECT_EQ(plugin, nullptr);
        }
    }
}

// Removes the default registry file it wrote, however the test ends.
class DefaultRegistryFile {
public:
    // Only the path is taken; the file itself may be written later, or not at all.
    explicit DefaultRegistryFile(std::filesystem::path path) : path_(std::move(path)) {}
    // A copy would delete the file when it went out of scope, while the original still needs it.
    DefaultRegistryFile(const DefaultRegistryFile&) = delete;
    DefaultRegistryFile& operator=(const DefaultRegistryFile&) = delete;
    ~DefaultRegistryFile()
    {
        // With an error code, remove reports trouble without throwing a filesystem error, which in
        // a destructor would end the program. A file that is already gone is no error.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

private:
    std::filesystem::path path_;
};

TEST_F(FoundationLookupTest, DefaultRegistryFileLiesBesideTheLibrary)
{
    const std::filesystem::path file = std::filesystem::path(bin_folder()) / "plugins.conf";
    // This has to come before the guard below is built: an existing file must be neither
    // overwritten by the test nor deleted by the guard.
    if (std::filesystem::exists(file)) GTEST_SKIP() << file << " belongs to someone else";
    // Built before the file is written, so that the file is removed even if writing breaks off
    // halfway or an ASSERT_ ends the test early.
    const DefaultRegistryFile cleanup(file);
    // The bare module name is enough because a relative path is taken from the registry file's
    // folder, which here is also where the probe lies.
    write_file(file, "FoundationTestsDefault = " +
                         plugin_value(std::string("foundation_probe_plugin") + platform::module_suffix, CLSID_ProbeObject,
                                      "default") +
                         "\n");

    struct Case {
        const char* name;
        std::optional<std::string> registry_variable;
    };
    // The fixture points CF_PLUGIN_REGISTRY at the scratch folder, so each case has to override
    // it. An empty value must lead to the default file just as an unset one does, rather than be
    // used as a path.
    const Case cases[] = {{"CF_PLUGIN_REGISTRY unset", std::nullopt}, {"CF_PLUGIN_REGISTRY empty", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_variable("CF_PLUGIN_REGISTRY", c.registry_variable);
        ProbeCall call{};
        ASSERT_TRUE(create_probe(u"FoundationTestsDefault", call));
        EXPECT_TRUE(received_creation(call, u"default"));
    }
}

}  // namespace
}  // namespace cf::foundation::test

#include "foundation_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "platform/platform.h"

namespace cf::foundation::test {
namespace {

const char program_anchor = 0;

// Taken at start: the loader may name the program as it was started, relative to the working
// folder, which some tests change.
const std::string program_folder =
    std::filesystem::absolute(platform::module_folder(&program_anchor)).lexically_normal().string();

// Keeps an empty variable apart from an unset one, so that what is put back later matches what was
// found where the platform tells them apart.
std::optional<std::string> read_variable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The C runtime's environment, which the library reads with getenv.
void put_variable(const std::string& name, const std::optional<std::string>& value)
{
#ifdef _WIN32
    (void)_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) (void)setenv(name.c_str(), value->c_str(), 1);
    else (void)unsetenv(name.c_str());
#endif
}

// Keeps empty parts: "a||b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string printable(std::u16string_view text)
{
    std::ostringstream out;
    for (const char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) out << static_cast<char>(unit);
        else out << "\\u" << std::hex << static_cast<unsigned>(unit) << std::dec;
    }
    return out.str();
}

}  // namespace

std::string bin_folder()
{
    std::string folder = program_folder;
    // Drops a trailing separator, since module_path adds its own.
    if (!folder.empty() && (folder.back() == '/' || folder.back() == platform::path_separator)) folder.pop_back();
    return folder;
}

std::string module_path(const std::string& name)
{
    return bin_folder() + platform::path_separator + name + platform::module_suffix;
}

std::string class_id_text(const CfGuid& id)
{
    // The text takes 38 characters and the closing zero, so 40 bytes hold it.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.d1, id.d2, id.d3,
                  id.d4[0], id.d4[1], id.d4[2], id.d4[3], id.d4[4], id.d4[5], id.d4[6], id.d4[7]);
    return text;
}

// Puts together a value in the form that parse_plugin_entry reads. No creation leaves out the
// second bar, while an empty one ends the value with a bar, so tests can tell the two cases apart.
std::string plugin_value(const std::string& module, const CfGuid& class_id, std::optional<std::string_view> creation)
{
    std::string value = module + "|" + class_id_text(class_id);
    if (creation) value += "|" + std::string(*creation);
    return value;
}

ProbeState probe_state(const std::string& module)
{
    ProbeState state{};
    // Each load adds a reference that is never given back: modules stay, as in the library.
    platform::Outcome<platform::Module> loaded = platform::Module::load(module);
    const auto create = loaded.value.function<CfCreateInstanceModuleFn>("CfCreateInstanceModule");
    loaded.value.release();
    if (create == nullptr) {
        ADD_FAILURE() << "the probe plug-in " << module << " cannot be reached: " << loaded.reason.text();
        return state;
    }
    void* report = nullptr;
    if (create(&CLSID_ProbeReport, nullptr, &IID_IProbeReport, nullptr, &report) < 0 ||
        static_cast<IProbeReport*>(report)->GetState(&state) < 0)
        ADD_FAILURE() << "the probe plug-in gives no report";
    return state;
}

::testing::AssertionResult same_id(const CfGuid& actual, const CfGuid& expected)
{
    if (CfGuidEqual(&actual, &expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "identifier " << class_id_text(actual) << ", expected "
                                         << class_id_text(expected);
}

::testing::AssertionResult received_creation(const ProbeCall& call, std::optional<std::u16string_view> expected)
{
    // Built from the recorded length, so zeros inside the string take part in the comparison.
    const std::u16string_view got(call.creation, call.creation_length);
    // No expected value means that the module must have been given null; an expected empty text
    // means that a string must have arrived.
    if (!expected) {
        if (!call.creation_given) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "a creation string \"" << printable(got) << "\" arrived, expected none";
    }
    if (!call.creation_given) return ::testing::AssertionFailure() << "no creation string arrived";
    if (got == *expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "creation string \"" << printable(got) << "\", expected \""
                                         << printable(*expected) << "\"";
}

::testing::AssertionResult release_sole_reference(void* plugin)
{
    if (plugin == nullptr) return ::testing::AssertionFailure() << "no plug-in object";
    auto* unknown = static_cast<ICfUnknown*>(plugin);
    void* again = nullptr;
    // A successful query adds a reference. With one held by the caller the count goes from 1 to 2,
    // back to 1 at the next line and to 0 after the last release.
    const CFRESULT asked = unknown->QueryInterface(&IID_ICfUnknown, &again);
    // If the query handed out nothing there is nothing to release, and the 0 stored here fails the
    // check below.
    const uint32_t after_query = again != nullptr ? unknown->Release() : 0;
    const uint32_t after_release = unknown->Release();
    if (asked < 0 || again != plugin)
        return ::testing::AssertionFailure() << "the object does not answer for ICfUnknown with itself";
    if (after_query != 1 || after_release != 0)
        return ::testing::AssertionFailure() << "the caller held " << after_query << " references, expected 1";
    return ::testing::AssertionSuccess();
}

void FoundationTest::SetUp()
{
    // Taken before anything else in the set-up, so that strings made from here on count towards
    // the leak check.
    live_strings_ = CfDebugLiveStrings();

    std::random_device random;
    std::ostringstream name;
    // The test's name makes the folder easy to recognise, and the random part keeps test processes
    // running at the same time apart.
    name << "foundation_tests_" << ::testing::UnitTest::GetInstance()->current_test_info()->name() << '_'
         << std::hex << random() << random();
    scratch = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(scratch);

    // The foundation writes failures at level 2; make sure that level is on, whatever the
    // environment says.
    void* engine = nullptr;
    // This engine is made only to obtain the level word. If that fails, level_word_ is not used
    // and the level stays as it was.
    if (trace_engine_create("Test", "Foundation", 0, 0, false, &engine, &level_word_) >= 0) {
        (void)trace_engine_destroy(engine);
        saved_level_ = *level_word_;
        trace_set_level(2);
    }

    registry_file = scratch / "registry.conf";
    // The file does not exist yet, so a lookup finds nothing until a test writes it, and a
    // plugins.conf beside the library cannot take part.
    set_variable("CF_PLUGIN_REGISTRY", registry_file.string());
    forget_trace();
}

void FoundationTest::TearDown()
{
    EXPECT_EQ(CfDebugLiveStrings(), live_strings_) << "strings leaked";
    // The level was saved only if SetUp obtained the level word.
    if (level_word_ != nullptr) trace_set_level(saved_level_);
    for (const auto& [name, value] : saved_variables_) put_variable(name, value);
    saved_variables_.clear();
    // Failing to remove the folder, for instance because a file in it is still open, must not fail
    // the test.
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

void FoundationTest::set_variable(const std::string& name, std::optional<std::string> value)
{
    // try_emplace keeps the first entry, so a variable set to "a" and then to "b" still goes back
    // to its value from before the test.
    saved_variables_.try_emplace(name, read_variable(name));
    put_variable(name, value);
}

void FoundationTest::write_file(const std::filesystem::path& path, std::string_view content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // ASSERT_TRUE returns from this function only; the calling test goes on, marked as failed.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

CFRESULT FoundationTest::create(std::u16string_view key, void** plugin)
{
    CFSTR text = nullptr;
    const CFRESULT made = CfCreateCFSTRfromWCHAR(key.data(), static_cast<int32_t>(key.size()), &text);
    if (made < 0) {
        ADD_FAILURE() << "cannot make the key string";
        return made;
    }
    // The key string is destroyed right after the call, so it does not show up in the leak check
    // and the library has to be finished with it by then.
    const CFRESULT result = CreateMainPluginByKey(text, plugin);
    (void)CfDestroyString(text);
    return result;
}

::testing::AssertionResult FoundationTest::create_probe(std::u16string_view key, ProbeCall& call)
{
    // The probe's counter keeps running as long as its module stays loaded, so one test sees its
    // own call only as a difference.
    const uint32_t calls_before = probe_state().create_calls;
    void* plugin = nullptr;
    const CFRESULT result = create(key, &plugin);
    if (result < 0)
        return ::testing::AssertionFailure() << "CreateMainPluginByKey gave " << CfResultName(result)
                                             << "; trace:\n" << trace();
    const ProbeState state = probe_state();
    // Copied before the count is checked, so `call` holds the last recorded call even when that
    // check fails.
    call = state.last;
    if (state.create_calls != calls_before + 1)
        return ::testing::AssertionFailure() << "the probe recorded " << state.create_calls - calls_before
                                             << " calls, expected 1";
    // This uses up the object, so the caller is left with the recorded call alone.
    return release_sole_reference(plugin);
}

std::string FoundationTest::trace() const
{
    const char* file = std::getenv("CF_TRACE_FILE");
    // Without a trace file the text is empty, and traced() then reports that no message was found.
    if (file == nullptr) return {};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

::testing::AssertionResult FoundationTest::traced(std::initializer_list<std::string_view> fragments) const
{
    const std::string text = trace();
    for (const std::string_view line : split(text, '\n')) {
        const auto fields = split(line, '\t');
        // A trace line has five fields separated by tabs; field 2 names the source, field 3 the
        // level and field 4 holds the message. Other lines are passed over.
        if (fields.size() != 5 || fields[2] != "Core/Foundation" || fields[3] != "2") continue;
        bool all = true;
        // All the fragments must occur in the same message, in whatever order; parts spread over
        // two lines do not count.
        for (const std::string_view fragment : fragments) all = all && fields[4].find(fragment) != std::string_view::npos;
        if (all) return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "no level-2 foundation message with";
    for (const std::string_view fragment : fragments) failure << " \"" << fragment << '"';
    return failure << "; trace:\n" << text;
}

void FoundationTest::forget_trace()
{
    // A fresh file rather than truncating the one the trace library holds open.
    static int generation = 0;
    // The counter is static and runs on across the tests, so no file name comes up twice in one
    // process.
    const auto file = scratch / ("trace_" + std::to_string(++generation) + ".log");
    // Set through set_variable, so that TearDown brings back the trace file the process started
    // with.
    set_variable("CF_TRACE_FILE", file.string());
}

}  // namespace cf::foundation::test

/*
 * Hosts the component inside the test program: it loads the component module and the scripted
 * data-source plug-in, points the data-source setting at that plug-in, and converts between
 * framework values and standard C++ ones. Both modules are loaded once on first use and stay
 * loaded, while environment settings and trace files are renewed for each fixture test.
 * ComponentTest ties this together: SetUp prepares the source, trace and leak baselines, the test
 * body creates components, and TearDown compares the live counts with those baselines.
 */
#include "tests/support/component_host.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "cf/cf_trace.h"
#include "platform/platform.h"

namespace support {
namespace {

// Only its address matters: bin_dir() passes it on to find the folder of the module that contains
// this code.
void anchor() {}

// Ends the process instead of reporting a test failure, since callers initialise function statics
// from the result and have nothing to fall back on.
cf::platform::Module load_or_die(const std::string& path)
{
    cf::platform::Outcome<cf::platform::Module> loaded = cf::platform::Module::load(path);
    if (!loaded) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), loaded.reason.str().c_str());
        std::abort();
    }
    return std::move(loaded.value);
}

}  // namespace

std::string bin_dir()
{
    return cf::platform::module_folder(reinterpret_cast<const void*>(&anchor));
}

std::string module_file(const std::string& base)
{
    return bin_dir() + cf::platform::path_separator + base + cf::platform::module_suffix;
}

const ComponentModule& component_module()
{
    static const ComponentModule module = [] {
        cf::platform::Module loaded = load_or_die(module_file("userprofile"));
        // Entry points are read while `loaded` still owns the module; release() below gives that
        // ownership up.
        const cf::platform::ModuleEntryPoints entry = loaded.entry_points();
        if (!entry.complete()) std::abort();
        // Loaded for the life of the process, as a run time keeps it.
        return ComponentModule{loaded.release(), entry.init, entry.create, entry.exit};
    }();
    return module;
}

cf::com_ptr<VizAru::IUserProfileComponent> create_component()
{
    cf::com_ptr<VizAru::IUserProfileComponent> component;
    const CFRESULT created =
        component_module().create(&CLSID_UserProfile, nullptr, &IID_IUserProfileComponent, nullptr, component.put_void());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(created, RESULT_OK);
    return component;
}

scripted::Control& scripted_control()
{
    static scripted::Control* control = [] {
        cf::platform::Module loaded = load_or_die(module_file("userprofile_scripted"));
        const auto fn = loaded.function<scripted::ControlFn>("ScriptedSourceControl");
        if (fn == nullptr) std::abort();
        loaded.release();  // the control stays valid for the life of the process
        return fn();
    }();
    return *control;
}

void use_scripted_source()
{
    // The setting joins the plug-in's full path and its class id with a bar.
    const std::string value = module_file("userprofile_scripted") + "|{A3C1E7F2-5B64-4D1A-9E2F-7C8B0D4A6E13}";
    cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", value.c_str());
}

std::string utf8(const std::u16string& text)
{
    Str s(text);
    uint32_t size = 0;
    // The first call, without a buffer, only asks for the size; the second fills the buffer.
    if (CF_FAILED(CfCreateUTF8fromCFSTR(s, -1, nullptr, &size)) || size == 0) return {};
    std::string out(size, '\0');
    if (CF_FAILED(CfCreateUTF8fromCFSTR(s, -1, out.data(), &size))) return {};
    // The reported size counts a terminator, which is dropped: u"Plant1" gives size 7 and a result
    // of 6 characters.
    out.resize(size > 0 ? size - 1 : 0);
    return out;
}

TraceCapture::TraceCapture()
{
    // Keeps file names distinct when one thread makes several captures in a process.
    static std::atomic<int> serial{0};
    std::ostringstream name;
    name << bin_dir() << cf::platform::path_separator << "trace-" << cf::platform::current_thread_id() << '-'
         << serial++ << ".log";
    path_ = name.str();
    std::remove(path_.c_str());
    // The environment is process-wide, so captures must not overlap: a second one redirects the
    // setting, and the end of either clears it.
    cf::platform::set_environment("CF_TRACE_FILE", path_.c_str());
}

TraceCapture::~TraceCapture()
{
    cf::platform::set_environment("CF_TRACE_FILE", nullptr);
    std::remove(path_.c_str());
}

std::vector<TraceLine> TraceCapture::lines() const
{
    std::vector<TraceLine> out;
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // time, thread, category/component, level, message
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            const auto tab = line.find('\t', start);
            if (tab == std::string::npos) break;
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        // Lines with fewer than four tabs are skipped. The message is everything after the fourth
        // tab, so tabs inside it survive.
        if (fields.size() != 4) continue;
        TraceLine parsed;
        parsed.category = fields[2];
        parsed.level = static_cast<uint32_t>(std::stoul(fields[3]));
        parsed.message = line.substr(start);
        out.push_back(parsed);
    }
    return out;
}

std::vector<TraceLine> TraceCapture::component_lines() const
{
    std::vector<TraceLine> out;
    for (auto& line : lines())
        if (line.category == "Core/UserProfileComponent") out.push_back(line);
    return out;
}

void TraceCapture::clear()
{
    std::ofstream(path_, std::ios::trunc);
}

// Any other type, an array that is not one-dimensional and an empty array all give an empty list.
std::vector<std::u16string> strings_of(const CfVariant& value)
{
    std::vector<std::u16string> out;
    if (value.vt == CF_VT_STRING) {
        out.push_back(text_of(value.v.str));
    } else if (value.vt == (CF_VT_STRING | CF_VT_ARRAY)) {
        uint32_t dims = 0;
        const CfSafeArrayBound* bounds = nullptr;
        if (CF_FAILED(CfSafeArrayGetBounds(value.v.array, &dims, &bounds)) || dims != 1) return out;
        cf::array_access access(value.v.array);
        const auto* elements = static_cast<const CFSTR*>(access.data());
        // Elements are read by position from 0, whatever the array's lower bound is.
        for (uint32_t i = 0; elements != nullptr && i < bounds[0].count; ++i) out.push_back(text_of(elements[i]));
    }
    return out;
}

CfVariant integer_variant(int32_t number)
{
    CfVariant value;
    (void)CfVariantInit(&value);
    value.vt = CF_VT_I4;
    value.v.i4 = number;
    return value;
}

CfVariant string_variant(const char16_t* text)
{
    CfVariant value;
    (void)CfVariantInit(&value);
    value.vt = CF_VT_STRING;
    // Null text still gives a string variant, holding a null string, so tests can tell it from an
    // empty variant.
    value.v.str = text != nullptr ? CfCreateString(text) : nullptr;
    return value;
}

CfVariant array_variant(const std::vector<std::u16string>& values, int32_t lower)
{
    const CfSafeArrayBound bound{static_cast<uint32_t>(values.size()), lower};
    CfVariant value;
    (void)CfVariantInit(&value);
    value.vt = CF_VT_STRING | CF_VT_ARRAY;
    value.v.array = CfSafeArrayCreate(CF_VT_STRING, 1, &bound);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Indexes start at the lower bound: three values with `lower` 5 go to 5, 6 and 7.
        const int32_t index = lower + static_cast<int32_t>(i);
        CfVariant element = string_variant(values[i].c_str());
        (void)CfSafeArrayPutElement(value.v.array, &index, &element);
        (void)CfVariantClear(&element);
    }
    return value;
}

void ComponentTest::SetUp()
{
    (void)component_module();
    use_scripted_source();
    control().reset();
    trace = std::make_unique<TraceCapture>();
    trace_set_level(4);
    // Baselines are taken last, so strings and arrays that the setup itself leaves alive are not
    // counted as leaks.
    strings_at_start_ = CfDebugLiveStrings();
    arrays_at_start_ = CfDebugLiveArrays();
}

void ComponentTest::TearDown()
{
    // The script is reset before the counts are compared, so that what it holds is not taken for a
    // leak. Components must be released by the end of the test body, because fixture members are
    // destroyed only after TearDown.
    control().reset();
    EXPECT_EQ(control().live_instances.load(), 0) << "plug-in instances left alive";
    EXPECT_EQ(control().live_answer_objects.load(), 0) << "answer objects left alive";
    EXPECT_EQ(CfDebugLiveStrings(), strings_at_start_) << "strings leaked";
    EXPECT_EQ(CfDebugLiveArrays(), arrays_at_start_) << "arrays leaked";
    trace.reset();
    trace_set_level(2);
}

cf::com_ptr<VizAru::IUserProfileComponent> ComponentTest::component_with(const char16_t* context)
{
    auto component = create_component();
    EXPECT_EQ(component->Initialize(Str(context)), RESULT_OK);
    return component;
}

}  // namespace support

/*
 * Sets the benchmark program up as a host for the component and its data sources. The first
 * create_component loads and initialises the component module, which then stays loaded, and later
 * calls only ask the same factory for another instance. The data source is picked by one
 * environment variable that the use_ functions overwrite, so the last of them to run before a
 * component is initialised decides. The control functions load a plug-in module themselves and ask
 * it for its control object. Scratch files share one folder path, which is empty until the first
 * file is asked for.
 */
#include "bench/bench_host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cf/cf_foundation.h"
#include "framework/cxx/string_array.h"
#include "platform/platform.h"
#include "userprofile/data_sources.h"

namespace bench {
namespace {

// Does nothing when called; its address lies inside this program, which lets module_file ask the
// platform for the folder holding it.
void anchor() {}

// Loaded for the life of the process, as a run time keeps its modules.
cf::platform::module_handle load_or_exit(const std::string& path)
{
    cf::platform::Outcome<cf::platform::Module> loaded = cf::platform::Module::load(path);
    if (!loaded) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), loaded.reason.str().c_str());
        std::exit(2);
    }
    // Giving up ownership here keeps the local Module from unloading the library at return, which
    // would leave handles and function pointers dangling.
    return loaded.value.release();
}

void* symbol_or_exit(cf::platform::module_handle module, const char* name)
{
    void* symbol = cf::platform::find_symbol(module, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "no %s in a loaded module\n", name);
        std::exit(2);
    }
    return symbol;
}

CfCreateInstanceModuleFn component_factory()
{
    // The static runs the lambda once, on the first call, so CfInitModule succeeds before the
    // factory is looked up and is not repeated for later components.
    static const CfCreateInstanceModuleFn create = [] {
        void* module = load_or_exit(module_file("userprofile"));
        const auto init = reinterpret_cast<CfInitModuleFn>(symbol_or_exit(module, "CfInitModule"));
        if (CF_FAILED(init())) {
            std::fprintf(stderr, "CfInitModule failed\n");
            std::exit(2);
        }
        return reinterpret_cast<CfCreateInstanceModuleFn>(symbol_or_exit(module, "CfCreateInstanceModule"));
    }();
    return create;
}

std::filesystem::path& scratch_folder()
{
    static std::filesystem::path folder;
    return folder;
}

void point_source_at(const std::string& module, const char* clsid, const std::string& creation)
{
    // The parts are joined with bars: module path, class id and, only when there is one, the
    // creation text. A SQLite source thus gets path|clsid|database, and the scripted source
    // path|clsid.
    std::string value = module_file(module) + "|" + clsid;
    if (!creation.empty()) value += "|" + creation;
    cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", value.c_str());
}

}  // namespace

std::string module_file(const std::string& base)
{
    // Absolute, because the foundation library takes a relative module path from its own folder.
    const std::filesystem::path folder = cf::platform::module_folder(reinterpret_cast<const void*>(&anchor));
    return (std::filesystem::absolute(folder) / (base + cf::platform::module_suffix)).string();
}

cf::com_ptr<VizAru::IUserProfileComponent> create_component()
{
    // Stays null when creation fails, so callers must test the result; a module that cannot be
    // loaded ends the process before that.
    cf::com_ptr<VizAru::IUserProfileComponent> component;
    const CFRESULT created =
        component_factory()(&CLSID_UserProfile, nullptr, &IID_IUserProfileComponent, nullptr, component.put_void());
    if (CF_FAILED(created)) std::fprintf(stderr, "CfCreateInstanceModule: 0x%08X\n", static_cast<unsigned>(created));
    return component;
}

scripted::Control& scripted_control()
{
    // Looked up once and kept as a plain pointer, valid for the rest of the run because
    // load_or_exit never unloads the module.
    static scripted::Control* control = [] {
        void* module = load_or_exit(module_file("userprofile_scripted"));
        return reinterpret_cast<scripted::ControlFn>(symbol_or_exit(module, "ScriptedSourceControl"))();
    }();
    return *control;
}

discarding::Control& discarding_control()
{
    static discarding::Control* control = [] {
        void* module = load_or_exit(module_file("userprofile_discarding"));
        return reinterpret_cast<discarding::ControlFn>(symbol_or_exit(module, "DiscardingSourceControl"))();
    }();
    return *control;
}

void use_scripted_source()
{
    point_source_at("userprofile_scripted", "{A3C1E7F2-5B64-4D1A-9E2F-7C8B0D4A6E13}", "");
}

void use_discarding_source()
{
    point_source_at("userprofile_discarding", DISCARDING_SOURCE_CLSID_TEXT, "");
}

void use_sqlite_source(const std::string& database)
{
    point_source_at("userprofile_sqlite", USERPROFILE_SQLITE_CLSID_TEXT, database);
}

void use_postgres_source(const std::string& connection)
{
    point_source_at("userprofile_postgres", USERPROFILE_POSTGRES_CLSID_TEXT, connection);
}

bool sqlite_source_built()
{
    // Opening the file is the whole test; the module is not loaded.
    return std::ifstream(module_file("userprofile_sqlite")).good();
}

std::string scratch_file(const std::string& name)
{
    std::filesystem::path& folder = scratch_folder();
    if (folder.empty()) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The clock count in the name keeps this run's folder apart from those of other runs.
        folder = std::filesystem::temp_directory_path() / ("userprofile_bench." + std::to_string(stamp));
        std::filesystem::create_directories(folder);
    }
    return (folder / name).string();
}

void remove_scratch()
{
    std::filesystem::path& folder = scratch_folder();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    // An empty path means no folder, so a later scratch_file makes a new one instead of using the
    // removed path.
    folder.clear();
}

void remove_database(const std::string& path)
{
    std::error_code ignored;
    // The empty suffix stands for the database itself. Files that are not there are no error, and
    // failures are ignored.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

cf::unique_string framework_string(const std::u16string& text)
{
    cf::unique_string s;
    if (CF_FAILED(CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), s.put())))
        throw std::bad_alloc();
    return s;
}

void put_string(cf::unique_variant& value, const std::u16string& text)
{
    (void)value.clear();
    // The variant was cleared first, so an old value is not leaked under the new tag. Detaching
    // hands the string to the variant, whose clear then frees it.
    value->vt = CF_VT_STRING;
    value->v.str = framework_string(text).detach();
}

void put_strings(cf::unique_variant& value, const std::vector<std::u16string>& texts)
{
    (void)value.clear();
    // Each text becomes a framework string of its own, detached so that the array owns it and no
    // temporary frees it early.
    cf::put_string_array(cf::string_array(texts, [](const std::u16string& text) { return framework_string(text).detach(); }),
                         value.get());
}

}  // namespace bench

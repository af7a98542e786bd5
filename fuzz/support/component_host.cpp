/*
 * Loads the component module and the data-source plug-in once, keeps the component's create
 * function and the source's control block in two file-level pointers, and serves the runs from
 * them. prepare_process has to come first, because create_component and source use those pointers
 * unchecked. Around a run, reset_source empties the control block before LiveCounts takes its
 * starting figures and again before they are compared, so that variants still held by the block
 * are not counted as leaks.
 */
#include "fuzz/support/component_host.h"

#include "fuzz/support/initialization.h"

#include <clocale>
#include <filesystem>
#include <string>
#include <utility>

#include "cf/cf_foundation.h"
#include "fuzz/support/answer_tree.h"
#include "fuzz/support/counting_object.h"
#include "fuzz/support/expect.h"
#include "platform/platform.h"

namespace fuzz {
namespace {

// Its address is what module_folder receives to find the folder, so it has to be a function linked
// into this program.
void anchor() {}

std::string module_file(const std::string& base)
{
    // Absolute, since the foundation library reads a relative module path from its own folder.
    const std::string folder =
        std::filesystem::absolute(cf::platform::module_folder(reinterpret_cast<const void*>(&anchor))).lexically_normal().string();
    return folder + cf::platform::path_separator + base + cf::platform::module_suffix;
}

// Loaded for the life of the process, as a run time keeps its modules.
cf::platform::Module load(const std::string& path)
{
    cf::platform::Outcome<cf::platform::Module> loaded = cf::platform::Module::load(path);
    // fail aborts the process, so the move below takes a module that did load.
    if (!loaded) fail("cannot load " + path + ": " + loaded.reason.str());
    return std::move(loaded.value);
}

CfCreateInstanceModuleFn g_create = nullptr;
fuzz_source::Control* g_control = nullptr;

}  // namespace

void prepare_process()
{
    std::setlocale(LC_CTYPE, "");
    cf::platform::Module component = load(module_file("userprofile"));
    g_create = component.entry_points().create;
    const std::string source_path = module_file("userprofile_fuzzsource");
    cf::platform::Module source = load(source_path);
    const auto control = source.function<fuzz_source::ControlFn>("FuzzSourceControl");
    // The handles give up their modules here; otherwise they would end with this function, while
    // g_create and g_control go on pointing into the modules.
    component.release();
    source.release();
    if (g_create == nullptr || control == nullptr) fail("a module lacks its entry points");
    g_control = control();
    const std::string registration = source_path + "|" FUZZ_SOURCE_CLSID_TEXT;
    // The registration is the plug-in's path, a bar and its class id. It is set before any
    // component is created.
    cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", registration.c_str());
}

std::string module_path(const std::string& base)
{
    return module_file(base);
}

cf::com_ptr<VizAru::IUserProfileComponent> create_component()
{
    cf::com_ptr<VizAru::IUserProfileComponent> component;
    const CFRESULT created = g_create(&CLSID_UserProfile, nullptr, &IID_IUserProfileComponent, nullptr, component.put_void());
    expect(created == RESULT_OK && component, "CfCreateInstanceModule did not create the component");
    return component;
}

fuzz_source::Control& source()
{
    return *g_control;
}

void reset_source()
{
    fuzz_source::Control& control = source();
    control.next = fuzz_source::Behaviour{};
    // The pending flag tells whether the block still owns the variant's contents. The clear has to
    // precede CfVariantInit, which overwrites the variant without freeing anything.
    if (control.answer_pending) (void)CfVariantClear(&control.answer);
    (void)CfVariantInit(&control.answer);
    control.answer_pending = false;
    if (control.saved_pending) (void)CfVariantClear(&control.saved);
    (void)CfVariantInit(&control.saved);
    control.saved_pending = false;
    control.calls.clear();
    control.changes.clear();
    forget_stored_contexts();
}

LiveCounts::LiveCounts() noexcept : strings_(CfDebugLiveStrings()), arrays_(CfDebugLiveArrays()) {}

void LiveCounts::expect_unchanged() const
{
    const uint32_t strings = CfDebugLiveStrings();
    const uint32_t arrays = CfDebugLiveArrays();
    // A lower count fails as well as a higher one, since it means the run freed something that
    // existed before it.
    if (strings != strings_ || arrays != arrays_) {
        fail("live counters changed over the run: strings " + std::to_string(strings_) + " -> " +
             std::to_string(strings) + ", arrays " + std::to_string(arrays_) + " -> " + std::to_string(arrays));
    }
    // Instances and objects are held against zero, not a starting figure, so none may outlive a
    // run.
    expect(source().live_instances == 0, "a data-source instance is still alive after the component was released");
    expect(CountingObject::live() == 0, "an interface object handed to the component was not released");
    expect(AnswerMap::live() == 0, "a map object of a Load answer was not released");
}

}  // namespace fuzz

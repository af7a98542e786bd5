// A small host: loads the component module through the entry points, as a run time does,
// creates a component, queries its interfaces and releases it.
//
//   example_host [MODULE [CONTEXT [WATCH_SECONDS]]]
//
// MODULE is the component's full path, by default userprofile beside this program. Loaded from
// another folder, the module's own imports (the framework libraries) are found beside it, since
// the platform loads a module named by its full path with the module's folder searched first
// (on Windows LoadLibraryExW with LOAD_WITH_ALTERED_SEARCH_PATH). With CONTEXT the component
// also initialises and commits that context, which loads the data-source plug-in the same way.
// With WATCH_SECONDS a host thread then waits for other stations' commits to the context for
// that long and refreshes the context at each, as a station that shares its store does.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "platform/platform.h"
#include "userprofile/userprofile.h"

namespace {
void anchor() {}

int report(const char* step, CFRESULT result)
{
    std::printf("%-44s %s (0x%08X)\n", step, CfResultName(result), static_cast<unsigned>(result));
    return CF_FAILED(result) ? 1 : 0;
}

// The folder part of a module's path.
std::string folder_of(const std::string& path)
{
    const auto at = path.find_last_of("/\\");
    return at == std::string::npos ? std::string(".") : path.substr(0, at);
}

// Initialize and Commit of one context, with the string functions of the framework library that
// the module itself loaded beside it: a host that runs from another folder has none of its own.
// The host thread of a station: it waits for another station's commit (never holding up the
// host's other calls) and brings it in, until `stop` is set.
int watch_and_refresh(VizAru::IUserProfileComponent& component, CFSTR name, const std::atomic<bool>& stop)
{
    cf::com_ptr<VizAru::IUserProfileSync> sync;
    const CFRESULT found = component.QueryInterface(&IID_IUserProfileSync, sync.put_void());
    if (CF_FAILED(found)) return report("QueryInterface(IUserProfileSync)", found);
    int failures = 0;
    while (!stop.load()) {
        const CFRESULT waited = sync->WaitForChange(name, 200);
        if (waited == RESULT_FALSE) continue;
        if (CF_FAILED(waited)) return failures + report("WaitForChange", waited);
        failures += report("another station committed: Refresh", sync->Refresh(name));
        std::fflush(stdout);
    }
    return failures;
}

int drive_context(const std::string& module_path, VizAru::IUserProfileComponent& component, const char* context,
                  int watch_seconds)
{
    using CreateString = CFSTR (*)(const CfChar*);
    using DestroyString = CFRESULT (*)(CFSTR);
    const std::string core =
        folder_of(module_path) + cf::platform::path_separator + cf::platform::framework_library_file("cfcore");
    const cf::platform::Outcome<cf::platform::Module> library = cf::platform::Module::load(core);
    const auto create = library.value.function<CreateString>("CfCreateString");
    const auto destroy = library.value.function<DestroyString>("CfDestroyString");
    if (create == nullptr || destroy == nullptr) {
        std::printf("cannot use %s: %s\n", core.c_str(), library.reason.str().c_str());
        return 1;
    }
    std::u16string wide(context, context + std::char_traits<char>::length(context));  // ASCII names only
    CFSTR name = create(wide.c_str());
    int failures = report((std::string("Initialize(") + context + ")").c_str(), component.Initialize(name));
    failures += report((std::string("Commit(") + context + ")").c_str(), component.Commit(name));
    if (watch_seconds > 0) {
        std::printf("watching %s for %d s\n", context, watch_seconds);
        std::fflush(stdout);
        std::atomic<bool> stop{false};
        int watched = 0;
        std::thread station([&] { watched = watch_and_refresh(component, name, stop); });
        std::this_thread::sleep_for(std::chrono::seconds(watch_seconds));
        stop.store(true);
        station.join();
        failures += watched;
    }
    (void)destroy(name);
    return failures;
}
}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments = cf::platform::utf8_arguments(argc, argv);
    const std::string path = arguments.size() > 1 ? arguments[1]
                                                  : cf::platform::module_folder(reinterpret_cast<const void*>(&anchor)) +
                                                        cf::platform::path_separator + "userprofile" +
                                                        cf::platform::module_suffix;
    const char* context = arguments.size() > 2 ? arguments[2].c_str() : nullptr;
    const int watch_seconds = arguments.size() > 3 ? std::atoi(arguments[3].c_str()) : 0;
    cf::platform::Outcome<cf::platform::Module> loaded = cf::platform::Module::load(path);
    if (!loaded) {
        std::printf("cannot load %s: %s\n", path.c_str(), loaded.reason.str().c_str());
        return 3;
    }
    cf::platform::Module module = std::move(loaded.value);
    std::printf("loaded %s\n", path.c_str());
    const auto [init, create, exit] = module.entry_points();
    module.release();  // loaded until the process ends, as a run time keeps it
    if (init == nullptr || create == nullptr || exit == nullptr) {
        std::printf("the module lacks its entry points\n");
        return 3;
    }
    int failures = report("CfInitModule", init());

    cf::com_ptr<VizAru::IUserProfileComponent> component;
    failures += report("CfCreateInstanceModule(IUserProfileComponent)",
                       create(&CLSID_UserProfile, nullptr, &IID_IUserProfileComponent, nullptr, component.put_void()));
    if (!component) return 3;
    struct Named {
        const char* name;
        const CfGuid* iid;
    } interfaces[] = {{"ICfUnknown", &IID_ICfUnknown},
                      {"ICfComponentLifecycle", &IID_ICfComponentLifecycle},
                      {"IUserProfileComponent", &IID_IUserProfileComponent}};
    for (const Named& named : interfaces) {
        cf::com_ptr<ICfUnknown> other;
        const CFRESULT found = component->QueryInterface(named.iid, other.put_void());
        failures += report((std::string("QueryInterface(") + named.name + ")").c_str(), found);
        std::printf("%-44s %s\n", "  same object", static_cast<void*>(other.get()) == component.get() ? "yes" : "NO");
    }
    failures += report("Start", component->Start());
    if (context != nullptr) failures += drive_context(path, *component, context, watch_seconds);
    failures += report("Stop", component->Stop());
    const uint32_t left = component.detach()->Release();
    std::printf("%-44s %u\n", "Release (references left)", left);
    failures += report("CfExitModule", exit());
    return failures == 0 ? 0 : 3;
}

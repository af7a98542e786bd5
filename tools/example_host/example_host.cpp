// A small host: loads the component module from its own folder through the entry points, as a
// run time does, creates a component, queries its interfaces and releases it.
#include <cstdio>
#include <string>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "platform/platform.h"
#include "userprofile/userprofile.h"

namespace {
void anchor() {}

#ifdef _WIN32
constexpr const char* kModule = "userprofile.dll";
#else
constexpr const char* kModule = "userprofile.so";
#endif

int report(const char* step, CFRESULT result)
{
    std::printf("%-44s %s (0x%08X)\n", step, CfResultName(result), static_cast<unsigned>(result));
    return CF_FAILED(result) ? 1 : 0;
}
}  // namespace

int main()
{
    const std::string path = cf::platform::module_folder(reinterpret_cast<const void*>(&anchor)) +
                             cf::platform::path_separator + kModule;
    std::string error;
    void* module = cf::platform::load_module(path, error);
    if (module == nullptr) {
        std::printf("cannot load %s: %s\n", path.c_str(), error.c_str());
        return 3;
    }
    std::printf("loaded %s\n", path.c_str());
    auto init = reinterpret_cast<CfInitModuleFn>(cf::platform::find_symbol(module, "CfInitModule"));
    auto create = reinterpret_cast<CfCreateInstanceModuleFn>(cf::platform::find_symbol(module, "CfCreateInstanceModule"));
    auto exit = reinterpret_cast<CfExitModuleFn>(cf::platform::find_symbol(module, "CfExitModule"));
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
    failures += report("Stop", component->Stop());
    const uint32_t left = component.detach()->Release();
    std::printf("%-44s %u\n", "Release (references left)", left);
    failures += report("CfExitModule", exit());
    return failures == 0 ? 0 : 3;
}

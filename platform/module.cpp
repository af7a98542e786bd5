// Module loading as every host, test and the foundation library does it, over the platform's
// primitives; portable code only.
#include "platform/platform.h"

#include <utility>

namespace cf::platform {

std::string framework_library_file(const std::string& name)
{
#ifdef _WIN32
    return name + module_suffix;
#else
    return "lib" + name + module_suffix;
#endif
}

std::string ModuleEntryPoints::missing() const
{
    std::string names;
    const auto note = [&names](bool found, const char* name) {
        if (found) return;
        // The separator goes in only before a second or later name, so one missing entry point
        // gives its bare name.
        if (!names.empty()) names += ", ";
        names += name;
    };
    note(init != nullptr, "CfInitModule");
    note(create != nullptr, "CfCreateInstanceModule");
    note(exit != nullptr, "CfExitModule");
    return names;
}

Outcome<Module> Module::load(const std::string& path) noexcept
{
    Outcome<module_handle> loaded = load_module(path);
    return {Module(loaded.value), std::move(loaded.reason)};
}

Module& Module::operator=(Module&& other) noexcept
{
    // Without this test, self-assignment would unload the module and leave the object empty.
    if (this != &other) {
        reset();
        handle_ = other.release();
    }
    return *this;
}

// The pointers are valid only while the module stays loaded; the initialisers must follow the
// field order init, create, exit.
ModuleEntryPoints Module::entry_points() const noexcept
{
    return ModuleEntryPoints{function<CfInitModuleFn>("CfInitModule"),
                             function<CfCreateInstanceModuleFn>("CfCreateInstanceModule"),
                             function<CfExitModuleFn>("CfExitModule")};
}

module_handle Module::release() noexcept
{
    return std::exchange(handle_, nullptr);
}

void Module::reset() noexcept
{
    // The handle is cleared as it is passed on, so a repeated reset cannot unload twice. Empty and
    // moved-from objects pass null here from their destructors.
    unload_module(std::exchange(handle_, nullptr));
}

}  // namespace cf::platform

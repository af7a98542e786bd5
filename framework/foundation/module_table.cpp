#include "module_table.h"

#include <map>
#include <mutex>
#include <utility>

#include "foundation_trace.h"
#include "platform/platform.h"

namespace cf::foundation {
namespace {

struct LoadedModule {
    platform::Module module;  // the table's own reference
    CfCreateInstanceModuleFn create = nullptr;
    bool initialised = false;  // false while its CfInitModule runs
};

struct ModuleTable {
    // Recursive, so that a module's CfInitModule may itself create plug-ins.
    std::recursive_mutex mutex;
    std::map<std::string, platform::module_handle> paths;
    // Two spellings of one file load to one handle; keyed by handle, it is initialised once.
    std::map<platform::module_handle, LoadedModule> modules;
};

// Never destroyed: modules stay loaded for the life of the process, and a call made while
// static objects are being destroyed must still find the table.
ModuleTable& module_table()
{
    static ModuleTable* const table = new ModuleTable;
    return *table;
}

ModuleAccess failure(CFRESULT result, std::string reason)
{
    return ModuleAccess{result, nullptr, std::move(reason)};
}

// Runs `undo` on the way out unless the step it undoes is kept.
template <class Undo>
class Rollback {
public:
    explicit Rollback(Undo undo) noexcept : undo_(std::move(undo)) {}
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    ~Rollback()
    {
        if (!kept_) undo_();
    }
    void keep() noexcept { kept_ = true; }

private:
    Undo undo_;
    bool kept_ = false;
};

ModuleAccess known_module(const LoadedModule& module)
{
    if (!module.initialised) return failure(RESULT_FAIL, "is still running its CfInitModule");
    return ModuleAccess{RESULT_OK, module.create, {}};
}

}  // namespace

ModuleAccess module_entry_point(const std::string& path)
{
    ModuleTable& table = module_table();
    std::lock_guard lock(table.mutex);
    if (const auto known = table.paths.find(path); known != table.paths.end())
        return known_module(table.modules.at(known->second));

    platform::Outcome<platform::Module> loaded = platform::Module::load(path);
    if (!loaded) return failure(RESULT_FAIL, "could not be loaded: " + loaded.reason.str());
    platform::Module module = std::move(loaded.value);
    const platform::module_handle handle = module.handle();
    if (const auto known = table.modules.find(handle); known != table.modules.end()) {
        module.reset();  // the table holds its own reference already
        table.paths.emplace(path, handle);
        return known_module(known->second);
    }

    const platform::ModuleEntryPoints entry = module.entry_points();
    if (!entry.complete()) return failure(RESULT_FAIL, "lacks entry points, missing " + entry.missing());

    const auto forget = [&table, handle]() noexcept {
        std::erase_if(table.paths, [handle](const auto& known) { return known.second == handle; });
        table.modules.erase(handle);  // unloads it
    };
    // Entered before CfInitModule runs, so that a nested call for the same module is refused
    // instead of initialising it a second time; in both tables or in neither (then unloaded).
    table.modules.emplace(handle, LoadedModule{std::move(module), entry.create, false});
    Rollback entering(forget);
    table.paths.emplace(path, handle);
    entering.keep();
    const CFRESULT initialised = entry.init();
    if (CF_FAILED(initialised)) {
        forget();
        return failure(initialised, "failed in CfInitModule, ErrCode " + result_text(initialised));
    }
    table.modules.at(handle).initialised = true;
    return ModuleAccess{RESULT_OK, entry.create, {}};
}

}  // namespace cf::foundation

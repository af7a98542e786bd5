// The component as upctl hosts it: the module beside the program, loaded through its entry
// points as a run time loads it, one component object and one system context.
#ifndef UPCTL_HOST_H
#define UPCTL_HOST_H

#include <string>
#include <vector>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "platform/platform.h"
#include "tools/upctl/profile_tree.h"
#include "userprofile/userprofile.h"

namespace upctl {

// The file name of the module `base` (no suffix) in the folder of this program.
std::string beside_program(const std::string& base);

// How values cross the interface: `natural` passes one value as a string and several as an
// array of strings (the two forms differ for Remove); `array` passes an array always.
enum class ValueForm { natural, array };

class Host {
public:
    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // Releases the component before the module is told to exit and is unloaded.
    ~Host();

    // Loads the module and creates the component; `reason` says what went wrong.
    CFRESULT open(std::string& reason);
    // Makes `context` the context of every later call. `on_touch`: users are loaded when a
    // Read first names them, where the component and the data source allow it.
    CFRESULT initialize(const std::string& context, bool on_touch = false);

    CFRESULT read(const std::string& user, const std::string& key, std::vector<std::string>& values);
    CFRESULT add(const std::string& user, const std::string& key, const std::vector<std::string>& values,
                 ValueForm form = ValueForm::natural);
    CFRESULT update(const std::string& user, const std::string& key, const std::vector<std::string>& values,
                    ValueForm form = ValueForm::natural);
    CFRESULT remove(const std::string& user, const std::string& key, const std::vector<std::string>& values);
    CFRESULT remove_key(const std::string& user, const std::string& key);
    CFRESULT remove_user(const std::string& user);
    CFRESULT read_all(const std::string& user, Profile& profile);
    CFRESULT commit();
    // Brings in what other stations committed, keeping this session's changes (the component's
    // sync interface; RESULT_NO_INTERFACE where the data source cannot).
    CFRESULT refresh();
    // Empties the context here so that the next commit stores it whole as this session then
    // holds it (the component's replace interface; RESULT_NO_INTERFACE where the data source
    // cannot).
    CFRESULT start_replace();
    // RESULT_OK once another station committed, RESULT_FALSE when `timeout_ms` ran out.
    CFRESULT wait_for_change(uint32_t timeout_ms);

private:
    using ValueCall = CFRESULT (CF_CALL VizAru::IUserProfileComponent::*)(CFSTR, CFSTR, CFSTR, CfVariant*) noexcept;
    CFRESULT with_values(ValueCall call, const std::string& user, const std::string& key,
                         const std::vector<std::string>& values, ValueForm form);

    cf::platform::Module module_;
    CfExitModuleFn exit_ = nullptr;  // called once the component is gone
    cf::com_ptr<VizAru::IUserProfileComponent> component_;
    cf::com_ptr<VizAru::IUserProfileSync> sync_;
    cf::com_ptr<VizAru::IUserProfileReplace> replace_;
    cf::unique_string context_;
};

}  // namespace upctl

#endif  // UPCTL_HOST_H

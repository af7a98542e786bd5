// What every fuzz target needs from its process: the component module loaded as a host loads
// it, the fuzzing data source registered under "UserProfileSource", the locale under which the
// models fold names, and the live counters that prove a run gave back everything it made.
#ifndef USERPROFILE_FUZZ_COMPONENT_HOST_H
#define USERPROFILE_FUZZ_COMPONENT_HOST_H

#include <cstdint>
#include <string>

#include "cf/cf_handles.hpp"
#include "fuzz/fuzz_source/fuzz_source.h"
#include "userprofile/userprofile.h"

namespace fuzz {

// Once, from LLVMFuzzerInitialize: the models fold under the user-default locale as the
// component does (run with LC_ALL=C.UTF-8 to fold beyond ASCII); the modules are loaded before
// fuzzing starts, so that their coverage is seen from the first run.
void prepare_process();

// The path of a module built beside the fuzz program, e.g. "userprofile_sqlite".
std::string module_path(const std::string& base);

// A new component through the module's entry points, one reference held.
cf::com_ptr<VizAru::IUserProfileComponent> create_component();

// The fuzzing data source's control block, and a fresh start for it: default behaviour, no
// recorded call, no pending answer or saved tree.
fuzz_source::Control& source();
void reset_source();

// The live strings, arrays and interface objects when a run began.
class LiveCounts {
public:
    LiveCounts() noexcept;
    // Fails when a string, array, plug-in instance, answer map or counted object made since is
    // still alive.
    void expect_unchanged() const;

private:
    uint32_t strings_;
    uint32_t arrays_;
};

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_COMPONENT_HOST_H

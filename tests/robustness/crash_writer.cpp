// The crash test's writer: a host that loads the component module through its entry points,
// initialises the crash context from the data source that CF_PLUGIN_USERPROFILESOURCE names and
// commits one round's state after another until it is killed. Each step is announced on standard
// output as one line, written before the next step begins:
//   ready            the context was loaded
//   begin <round>    Commit of that round's state is about to be called
//   done <round>     Commit of that round returned RESULT_OK
//   failed <what> <result>
// Arguments: the first round and the last round.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "platform/platform.h"
#include "tests/robustness/crash_states.h"

namespace {

void anchor() {}

// One write per line, unbuffered, so that a line is either whole in the pipe or not there.
void say(const std::string& line)
{
    const std::string text = line + '\n';
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) std::_Exit(4);  // the parent is gone
        written += static_cast<std::size_t>(n);
    }
}

int fail(const std::string& what, CFRESULT result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    say("failed " + what + " " + code);
    return 3;
}

int write_rounds(VizAru::IUserProfileComponent& component, std::uint64_t first, std::uint64_t last)
{
    cf::unique_string context(CfCreateString(crash_states::kContext));
    if (const CFRESULT initialised = component.Initialize(context.get()); initialised != RESULT_OK)
        return fail("initialize", initialised);
    say("ready");
    for (std::uint64_t round = first; round <= last; ++round) {
        if (const CFRESULT entered = crash_states::enter(component, crash_states::kContext, round); entered != RESULT_OK)
            return fail("enter", entered);
        say("begin " + std::to_string(round));
        if (const CFRESULT committed = component.Commit(context.get()); committed != RESULT_OK)
            return fail("commit", committed);
        say("done " + std::to_string(round));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return fail("usage", RESULT_INVALID_ARG);
    const std::uint64_t first = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t last = std::strtoull(argv[2], nullptr, 10);

    const std::string path = cf::platform::module_folder(reinterpret_cast<const void*>(&anchor)) +
                             cf::platform::path_separator + "userprofile" + cf::platform::module_suffix;
    cf::platform::Outcome<cf::platform::Module> loaded = cf::platform::Module::load(path);
    if (!loaded) return fail("load " + path + ": " + loaded.reason.str(), RESULT_FAIL);
    cf::platform::Module module = std::move(loaded.value);
    const auto [init, create, exit] = module.entry_points();
    module.release();  // loaded until the process ends
    if (init == nullptr || create == nullptr || exit == nullptr) return fail("entry points", RESULT_FAIL);
    if (const CFRESULT initialised = init(); CF_FAILED(initialised)) return fail("CfInitModule", initialised);

    int status = 0;
    {
        cf::com_ptr<VizAru::IUserProfileComponent> component;
        const CFRESULT created =
            create(&CLSID_UserProfile, nullptr, &IID_IUserProfileComponent, nullptr, component.put_void());
        status = CF_FAILED(created) || !component ? fail("create", created) : write_rounds(*component, first, last);
    }
    (void)exit();
    return status;
}

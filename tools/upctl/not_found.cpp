/*
 * Names the missing part of a lookup by reading the user's whole profile again, with tracing at
 * level 0 meanwhile, and stopping at the first part that is not there.
 */
#include "tools/upctl/not_found.h"

#include <algorithm>

#include "tools/upctl/quiet_trace.h"
#include "tools/upctl/text.h"

namespace upctl {

std::string missing_part(Host& host, const std::string& user, const std::optional<std::string>& key,
                         const std::optional<std::string>& value)
{
    const std::string of_user = "user " + echoed(user);
    Profile profile;
    const QuietTrace quiet;
    if (CF_FAILED(host.read_all(user, profile)) || !key) return of_user;
    const std::string folded_key = folded(*key);
    const auto found = std::find_if(profile.begin(), profile.end(),
                                    [&](const KeyValues& entry) { return entry.key == folded_key; });
    const std::string of_key = "key " + echoed(*key) + " of " + of_user;
    if (found == profile.end()) return of_key;
    // The key was found, so a given value is named as the missing part without being searched for.
    if (value) return "value " + echoed(*value) + " of " + of_key;
    return found->values.empty() ? "no value under " + of_key : of_key;
}

}  // namespace upctl

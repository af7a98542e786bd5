/*
 * Loads one context into the host and lists its users as the session sees them. A single command
 * takes the list straight from the data source; a shell merges the names listed there with those
 * its commands named, and reads each one back through the host. `load` comes first, and `named`
 * feeds what `users` later merges.
 */
#include "tools/upctl/session.h"

#include <algorithm>
#include <utility>

#include "tools/upctl/quiet_trace.h"
#include "tools/upctl/text.h"

namespace upctl {
CFRESULT Session::load(std::string& reason)
{
    listed_known_ = false;
    listed_.clear();
    named_.clear();
    // The first load has nothing to refresh, so it takes the same path as a data source that
    // cannot refresh: a full initialisation.
    const CFRESULT refreshed = loaded_ ? host_.refresh() : RESULT_NO_INTERFACE;
    if (refreshed == RESULT_NO_INTERFACE) {
        if (const CFRESULT initialised = host_.initialize(context_, on_touch); CF_FAILED(initialised)) {
            reason = "context " + context_ + " could not be initialised";
            return initialised;
        }
    } else if (CF_FAILED(refreshed)) {
        reason = "context " + context_ + " could not be refreshed";
        return refreshed;
    }
    loaded_ = true;
    // A shell lists the users as they were loaded; one command lists them only when it has to.
    if (shell_) {
        CF_RETURN_IF_FAILED(source_users_.names(listed_, reason));
        listed_known_ = true;
    }
    return RESULT_OK;
}

CFRESULT Session::refresh(std::string& reason)
{
    const CFRESULT refreshed = host_.refresh();
    if (refreshed == RESULT_NO_INTERFACE) {
        reason = "the data source of context " + context_ + " cannot bring in other stations' commits";
        return refreshed;
    }
    if (CF_FAILED(refreshed)) {
        reason = "context " + context_ + " could not be refreshed";
        return refreshed;
    }
    // Others may have added users: they are listed again, those named here stay named.
    listed_known_ = false;
    listed_.clear();
    return RESULT_OK;
}

void Session::named(const std::string& user)
{
    // These names last until the next `load` clears them; `refresh` keeps them.
    if (shell_) named_.push_back(user);
}

CFRESULT Session::users(ContextProfiles& out, std::string& reason)
{
    out.clear();
    if (!shell_ && named_.empty()) return load_context(context_, out, reason);
    if (!listed_known_) {
        CF_RETURN_IF_FAILED(source_users_.names(listed_, reason));
        listed_known_ = true;
    }
    std::vector<std::pair<std::u16string, std::string>> names;
    for (const auto* list : {&listed_, &named_})
        for (const std::string& name : *list) names.emplace_back(folded_units(name), name);
    std::sort(names.begin(), names.end());
    // Sorting put equal folded names side by side, so a user both listed and named is read only
    // once.
    names.erase(std::unique(names.begin(), names.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                names.end());
    // Users that are gone from this session answer not found: asking is how they are told apart.
    const QuietTrace quiet;
    for (const auto& [fold, name] : names) {
        // The result carries the folded name, while the host is asked with the spelling first in
        // order.
        UserProfile user{utf8_from_utf16(fold), {}};
        const CFRESULT read = host_.read_all(name, user.keys);
        if (read == RESULT_NOT_FOUND) continue;
        if (CF_FAILED(read)) {
            reason = "user " + echoed(name) + " could not be read";
            return read;
        }
        out.push_back(std::move(user));
    }
    return RESULT_OK;
}

}  // namespace upctl

// A whole context read straight from the data source: the interface has no way to list users,
// so export asks a data-source instance of its own, created under the component's key.
#ifndef UPCTL_CONTEXT_SOURCE_H
#define UPCTL_CONTEXT_SOURCE_H

#include <map>
#include <string>
#include <vector>

#include "cf/cf_handles.hpp"
#include "tools/upctl/profile_tree.h"
#include "userprofile/source_sync.h"
#include "userprofile/userprofile.h"

namespace upctl {

// Every user of `context` as the data source holds it now; a context it never stored is
// empty. `reason` says which step failed.
CFRESULT load_context(const std::string& context, ContextProfiles& out, std::string& reason);

// The users of one context as the data source holds them, through one instance kept for every
// later question: the first loads the context, each later one brings in only what other
// stations committed since (where the source can tell it; otherwise it loads again).
class ContextUsers {
public:
    explicit ContextUsers(std::string context) : context_(std::move(context)) {}
    // The names as the data source spells them, in no particular order.
    CFRESULT names(std::vector<std::string>& out, std::string& reason);

private:
    CFRESULT load(std::string& reason);
    CFRESULT brought_up_to_date(std::string& reason);

    std::string context_;
    cf::com_ptr<IUserProfileDatasource> source_;
    cf::com_ptr<IUserProfileSourceSync> sync_;
    bool loaded_ = false;
    uint64_t revision_ = 0;  // 0: the one the instance loaded
    std::map<std::u16string, std::string> users_;  // by folded name
};

}  // namespace upctl

#endif  // UPCTL_CONTEXT_SOURCE_H

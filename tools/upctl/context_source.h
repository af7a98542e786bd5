// A whole context read straight from the data source: the interface has no way to list users,
// so export asks a data-source instance of its own, created under the component's key.
#ifndef UPCTL_CONTEXT_SOURCE_H
#define UPCTL_CONTEXT_SOURCE_H

#include <map>
#include <string>
#include <vector>

#include "cf/cf_handles.hpp"
#include "tools/upctl/profile_tree.h"
#include "userprofile/source_history.h"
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

// One commit as the data source keeps its record.
struct CommitRecord {
    uint64_t revision = 0;
    std::string writer;       // what the committing station said of itself; empty when not recorded
    int64_t made_at_ms = 0;   // milliseconds since 1970 UTC; 0 when not recorded
    bool whole = false;       // it touched too many users to list them
    std::vector<std::string> users;  // folded names, unless whole
};

// The kept commits of one context, through one data-source instance kept for every question.
class ContextHistory {
public:
    explicit ContextHistory(std::string context) : context_(std::move(context)) {}
    // The commits after `after` (the newest `last` of them when not 0), oldest first;
    // `revision` receives the context's revision, `pruned` whether asked-for records are gone.
    // RESULT_NO_INTERFACE when the data source keeps no history; a context never stored is
    // answered with no commits at revision 0.
    CFRESULT read(uint64_t after, uint32_t last, std::vector<CommitRecord>& out, uint64_t& revision, bool& pruned,
                  std::string& reason);
    // The users as the store holds them now, by folded name, through the same instance: the
    // first call loads the context, each later one brings in what was committed since (where
    // the source can tell it). Read after the commits it is to show, so that it holds them.
    CFRESULT users(const std::map<std::u16string, UserProfile>*& out, std::string& reason);
    // Waits up to `timeout_ms` for a commit after what users() last brought in: RESULT_OK,
    // RESULT_FALSE when none came, RESULT_NO_INTERFACE when the source cannot wait.
    CFRESULT wait(uint32_t timeout_ms);

private:
    CFRESULT start(std::string& reason);
    CFRESULT load(std::string& reason);

    std::string context_;
    cf::com_ptr<IUserProfileDatasource> source_;
    cf::com_ptr<IUserProfileSourceHistory> history_;
    cf::com_ptr<IUserProfileSourceSync> sync_;
    bool loaded_ = false;
    uint64_t revision_ = 0;  // 0: the one the instance loaded
    std::map<std::u16string, UserProfile> users_;
};

// A commit time as "2027-01-02T11:45:08.123Z"; "?" when unknown.
std::string commit_time(int64_t made_at_ms);

}  // namespace upctl

#endif  // UPCTL_CONTEXT_SOURCE_H

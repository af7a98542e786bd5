// A whole context read straight from the data source: the interface has no way to list users,
// so export asks a data-source instance of its own, created under the component's key.
#ifndef UPCTL_CONTEXT_SOURCE_H
#define UPCTL_CONTEXT_SOURCE_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cf/cf_handles.hpp"
#include "tools/upctl/profile_tree.h"
#include "userprofile/change_set.h"
#include "userprofile/source_history.h"
#include "userprofile/source_sync.h"
#include "userprofile/user_source.h"
#include "userprofile/userprofile.h"

namespace upctl {

// Every user of `context` as the data source holds it now; a context it never stored is
// empty. `reason` says which step failed.
CFRESULT load_context(const std::string& context, ContextProfiles& out, std::string& reason);

// A data-source instance of upctl's own and the extensions it answers, asked once before its
// first call as the component asks. The change-set interface is asked too, though upctl never
// saves through it: it spares the instance a copy of each tree it loads and lets it load users
// by name.
struct OwnSource {
    cf::com_ptr<IUserProfileDatasource> source;
    cf::com_ptr<IUserProfileSourceHistory> history;
    cf::com_ptr<IUserProfileSourceSync> sync;
    cf::com_ptr<IUserProfileChangeSink> changes;
    cf::com_ptr<IUserProfileUserSource> users;
    cf::com_ptr<IUserProfileUserNames> names;

    // Creates the instance the first time; RESULT_OK once it is there.
    CFRESULT start(std::string& reason);
};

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
    OwnSource own_;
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

// Users by folded name.
using UsersByName = std::map<std::u16string, UserProfile>;

// The kept commits of one context and the profiles they touched, through one data-source
// instance kept for every question. Nothing of the context is kept here: each question reads
// what it names, so that a watch of a large context costs the users that change.
class ContextHistory {
public:
    explicit ContextHistory(std::string context) : context_(std::move(context)) {}
    // The commits after `after` (the newest `last` of them when not 0), oldest first;
    // `revision` receives the context's revision, `pruned` whether asked-for records are gone.
    // RESULT_NO_INTERFACE when the data source keeps no history; a context never stored is
    // answered with no commits at revision 0.
    CFRESULT read(uint64_t after, uint32_t last, std::vector<CommitRecord>& out, uint64_t& revision, bool& pruned,
                  std::string& reason);
    // The stored users among `names` (folded) as the store holds them now, added to `out`; a
    // name not stored is left out. Read after the commits they are to show, so that they hold
    // them.
    CFRESULT profiles(const std::vector<std::u16string>& names, UsersByName& out, std::string& reason);
    // The folded names of every stored user, without their profiles where the source can list
    // names alone; none for a context never stored.
    CFRESULT names(std::set<std::u16string>& out, std::string& reason);
    // Each of the stored users among `names` handed to `each` in the order of `names`, a batch
    // at a time where the source loads users by name, so that a whole context is never held.
    // `each` answers false to stop (RESULT_FAIL, `reason` as it left it).
    CFRESULT each_profile(const std::set<std::u16string>& names, const std::function<bool(const UserProfile&)>& each,
                          std::string& reason);
    // Waits up to `timeout_ms` for another station's commit after `revision`: RESULT_OK,
    // RESULT_FALSE when none came, RESULT_NO_INTERFACE when the source cannot wait.
    CFRESULT wait(uint64_t revision, uint32_t timeout_ms);

private:
    // The whole context through Load, for a source that cannot load users by name.
    CFRESULT load_whole(UsersByName& out, std::string& reason);

    std::string context_;
    OwnSource own_;
};

// A commit time as "2027-01-02T11:45:08.123Z"; "?" when unknown.
std::string commit_time(int64_t made_at_ms);

}  // namespace upctl

#endif  // UPCTL_CONTEXT_SOURCE_H

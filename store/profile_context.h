// The in-memory store: contexts, users, keys and values as ordered maps under the ordinal
// order of their (folded, for contexts, users and keys) names.
#ifndef USERPROFILE_PROFILE_CONTEXT_H
#define USERPROFILE_PROFILE_CONTEXT_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "cf/cf_handles.hpp"
#include "framework/cxx/cf_string.h"
#include "store/change_log.h"
#include "store/name_pool.h"
#include "store/profile_maps.h"
#include "userprofile/change_set.h"
#include "userprofile/source_sync.h"
#include "userprofile/userprofile.h"

namespace VizAru {

using ParameterMap = std::map<CCfString, CCfString, OrdinalLess>;

// One system context: its parameters, its name as the data source knows it, its own data
// source and its users. Members are destroyed in reverse order: users first, then the data
// source references, the name and the parameters.
struct ProfileContext {
    ProfileContext(const ParameterMap& given, IUserProfileDatasource* source);
    ProfileContext(const ProfileContext&) = delete;
    ProfileContext& operator=(const ProfileContext&) = delete;

    // Null when the data source takes only whole trees; nothing is recorded then.
    ChangeLog* change_log() noexcept { return change_sink ? &changes : nullptr; }

    ParameterMap parameters;
    CCfString name;
    cf::com_ptr<IUserProfileDatasource> data_source;
    // The same data source's change-set and sync interfaces, when it answers them.
    cf::com_ptr<IUserProfileChangeSink> change_sink;
    cf::com_ptr<IUserProfileSourceSync> source_sync;
    // The data source's revision of the context that this host last brought in (0: the loaded one).
    std::atomic<uint64_t> revision{0};
    // Commits of this context take turns here, outside the component's lock, so that readers and
    // writers go on while the data source writes. Recursive: a data source may commit again
    // from inside its own call.
    std::recursive_mutex commit_turn;
    // What changed since the last load or commit, and a failed commit's changes not yet merged
    // back into it.
    ChangeLog changes;
    std::optional<ChangeLog> unsent;
    // One record per distinct key name, shared by the keys of every user that has it.
    NamePool key_names;
    UserMap users;
};

// Shared, so that a commit in flight keeps its context alive while Initialize replaces it.
using ContextMap = std::map<CCfString, std::shared_ptr<ProfileContext>, OrdinalLess>;

// Finds a context by any letter case of its name; null when it was never entered.
ProfileContext* find_context(ContextMap& contexts, CFSTR name);
std::shared_ptr<ProfileContext> find_shared_context(ContextMap& contexts, CFSTR name);

// "ConfigFile": the parameter whose value is the system context name. Made afresh for each use,
// so that no framework string outlives the calls that need it.
CCfString config_file_parameter();

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_CONTEXT_H

// One system context's profiles and the operations on them: users → keys → values as ordered
// maps under the ordinal order of their folded names, the key names pooled, and what this host
// changed since it last loaded or committed the context. Plain data: the caller holds the lock,
// converts arguments and reports; nothing here traces or knows a data source.
#ifndef USERPROFILE_PROFILE_CONTEXT_H
#define USERPROFILE_PROFILE_CONTEXT_H

#include <map>
#include <optional>
#include <vector>

#include "framework/cxx/cf_string.h"
#include "store/change_log.h"
#include "store/folded_name.h"
#include "store/name_pool.h"
#include "store/profile_maps.h"

namespace VizAru {

using ParameterMap = std::map<CCfString, CCfString, OrdinalLess>;

// Where a walk from a context to a user, a key and a value stopped.
enum class Lookup { found, no_user, no_key, no_value };

// A user's key as find_key found it; good until the context next changes.
struct KeyPlace {
    UserMap::iterator user;
    KeyMap::iterator key;
};

class ProfileContext {
public:
    explicit ProfileContext(const ParameterMap& given);
    ProfileContext(const ProfileContext&) = delete;
    ProfileContext& operator=(const ProfileContext&) = delete;
    // A context entry of the caller's may carry more; it is destroyed through its own type.
    virtual ~ProfileContext() = default;

    // From now on changes are logged for a commit that hands over change sets. A context whose
    // data source takes only whole trees records nothing.
    void record_changes() noexcept { records_changes_ = true; }
    ChangeLog* change_log() noexcept { return records_changes_ ? &changes : nullptr; }

    // Read: the key's values; null with where the walk stopped otherwise. The lookups are inline:
    // they are most of what a read costs.
    const ValueSet* find_values(const FoldedName& user, const FoldedName& key, Lookup* stop) const
    {
        const auto user_entry = users.find(user.probe());
        if (user_entry == users.end()) {
            *stop = Lookup::no_user;
            return nullptr;
        }
        const auto key_entry = user_entry->second.find(key.probe());
        if (key_entry == user_entry->second.end()) {
            *stop = Lookup::no_key;
            return nullptr;
        }
        *stop = Lookup::found;
        return &key_entry->second;
    }
    // ReadAll: the user's keys; null when there is no such user.
    const KeyMap* find_user(const FoldedName& user) const
    {
        const auto user_entry = users.find(user.probe());
        return user_entry != users.end() ? &user_entry->second : nullptr;
    }

    // Add: the values under the user's key, making the user and the key with their first value
    // (no value: no change). Strong guarantee: when memory runs out the profiles are unchanged.
    void add(const FoldedName& user, const FoldedName& key, const std::vector<CCfString>& values);

    // The user's key, for the removals below.
    Lookup find_key(const FoldedName& user, const FoldedName& key, KeyPlace* place)
    {
        place->user = users.find(user.probe());
        if (place->user == users.end()) return Lookup::no_user;
        place->key = place->user->second.find(key.probe());
        if (place->key == place->user->second.end()) return Lookup::no_key;
        return Lookup::found;
    }
    // Remove of one value: a key that loses its last value stays, holding none.
    Lookup remove_value(const KeyPlace& place, const CfChar* text);
    // Remove of several values: a key left without values and a user left without keys go.
    void remove_values(const KeyPlace& place, const std::vector<CCfString>& values);
    // RemoveKey: the key goes, and the user with it when it was the user's last.
    void remove_key(const KeyPlace& place);
    // RemoveUser.
    Lookup remove_user(const FoldedName& user);
    // Every user goes into `away` (for the caller to let go of outside its lock), and the log
    // hands the context over whole from now on; false, with nothing changed, for a context that
    // records no changes.
    bool start_replace(UserMap& away) noexcept;

    // Commit by change set, in three steps: the records to hand over (a failed commit's
    // changes merged back first), then the log taken away (cannot fail), and when the write
    // failed the taken log kept for the next commit.
    std::vector<ChangeRecord> pending_records();
    ChangeLog take_changes() noexcept;
    void keep_unsent(ChangeLog&& taken);

    // Refresh: the users another host's commits touched (`incoming`, as stored now; `gone`,
    // removed; with `whole`, every user that `incoming` does not hold as well) replaced by the
    // stored profile with this host's changes applied on top, in one step; the changes stay.
    void bring_in(const UserMap& incoming, const std::vector<CCfString>& gone, bool whole);

    ParameterMap parameters;
    // The context's name as the data source knows it (the "ConfigFile" parameter).
    CCfString name;
    // What changed since the last load or commit, and a failed commit's changes not yet merged
    // back into it.
    ChangeLog changes;
    std::optional<ChangeLog> unsent;
    // One record per distinct key name, shared by the keys of every user that has it.
    NamePool key_names;
    UserMap users;

protected:
    // The profiles, the log and the pool go now; for an entry that must release them before
    // what it holds itself.
    void drop_profiles() noexcept;

private:
    bool records_changes_ = false;
};

// "ConfigFile": the parameter whose value is the system context name. Made afresh for each use,
// so that no framework string outlives the calls that need it.
CCfString config_file_parameter();

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_CONTEXT_H

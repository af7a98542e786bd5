// What this host changed in one context since it last loaded or committed it, at the grain the
// data sources merge by: single values of a key, whole keys, whole users. Each change costs a
// lookup among the changed users and keys only; a context that did not change costs nothing.
//
// A key or user that the host removed (RemoveKey, RemoveUser; Update is RemoveKey and Add) is
// written whole at the commit: removed, then as it is now, so that the last committer's content
// wins. Values added or removed one by one are written one by one and merge with other hosts'.
#ifndef USERPROFILE_CHANGE_LOG_H
#define USERPROFILE_CHANGE_LOG_H

#include <cstdint>
#include <optional>
#include <vector>

#include "store/profile_maps.h"

namespace VizAru {

struct ChangeRecord {
    enum class Kind : uint32_t {
        user_present = 1,
        user_removed = 2,
        user_dropped = 3,  // goes only if it holds no key
        key_present = 4,
        key_removed = 5,
        key_dropped = 6,  // goes only if it holds no value
        value_added = 7,
        value_removed = 8,
        context_cleared = 9,  // every user goes; names empty
    };
    Kind kind;
    CCfString user;
    CCfString key;    // empty for user records
    CCfString value;  // empty unless a value record
};

// Applies records to one user's profile as a data source applies them to its store (`user`
// empty: the store holds no such user).
void apply_records(const std::vector<ChangeRecord>& records, std::optional<KeyMap>& user);

class ChangeLog {
public:
    // Recording. Names are the holders the store keeps.
    void user_created(const CCfString& user);
    void key_created(const CCfString& user, const CCfString& key);
    void value_added(const CCfString& user, const CCfString& key, const CCfString& value);
    // Many values of one key at once, no two of them equal: as value_added of each, in n log n.
    void values_added(const CCfString& user, const CCfString& key, std::vector<const CCfString*> values);
    void value_removed(const CCfString& user, const CCfString& key, const CCfString& value);
    // A key or user that emptied and went without being removed as a whole (the array Remove,
    // or a RemoveKey that took a user's last key).
    void key_dropped(const CCfString& user, const CCfString& key);
    void user_dropped(const CCfString& user);
    void key_removed(const CCfString& user, const CCfString& key);
    void user_removed(const CCfString& user);

    // The host took every user away to fill the context afresh: the records become the whole
    // context as it is then, after one that clears the store's, and nothing recorded so far or
    // later counts on its own. Stays until the log is cleared.
    void context_replaced() noexcept
    {
        users_.clear();
        whole_ = true;
    }
    bool replaces_context() const noexcept { return whole_; }

    bool empty() const noexcept { return users_.empty() && !whole_; }
    void clear() noexcept
    {
        users_.clear();
        whole_ = false;
    }

    // The records that bring a store that held the context as last loaded or committed to what
    // `now` holds, for the changed users and keys only; applied in order, each on top of what
    // the store holds by then.
    std::vector<ChangeRecord> records(const UserMap& now) const;
    // The same for one user only (none when the log holds nothing of it).
    std::vector<ChangeRecord> records_of(const CCfString& user, const UserMap& now) const;

    // The store's content of `user` (`stored`; null: the store holds no such user) was brought
    // in under this host's changes: what this log wrote whole because it was made here afresh
    // (`before`: the user as memory held it) counts value by value where the store holds that
    // user or key as well, and every value change counts from what the store holds now.
    void rebase(const CCfString& user, const KeyMap* before, const KeyMap* stored);

    // `earlier` failed to be written: this log becomes both, as if nothing had been taken from
    // it, for a store that holds `now`. Strong guarantee: on an exception both logs are unchanged.
    void take_back(const ChangeLog& earlier, const UserMap& now);

private:
    // A user or key that the host removed as a whole is `replaced`: written whole, after its
    // removal. One that was not there when the log began and was made by this host is `fresh`:
    // written whole, without a removal, so that a context filled afresh costs one flag per user.
    struct KeyChange {
        bool created = false;
        bool replaced = false;
        bool fresh = false;
        bool dropped = false;
        ValueSet added;
        ValueSet removed;
    };
    struct UserChange {
        bool created = false;
        bool replaced = false;
        bool fresh = false;
        bool dropped = false;
        std::map<CCfString, KeyChange, OrdinalLess> keys;
    };
    // Null when the key is written whole anyway.
    KeyChange* key_change(const CCfString& user, const CCfString& key);
    static void append_records(std::vector<ChangeRecord>& out, const CCfString& user, const UserChange& change,
                               const UserMap& now);

    std::map<CCfString, UserChange, OrdinalLess> users_;
    bool whole_ = false;
};

}  // namespace VizAru

#endif  // USERPROFILE_CHANGE_LOG_H

#include "store/profile_context.h"

#include <utility>

namespace VizAru {

CCfString config_file_parameter()
{
    return CCfString::from_text(u"ConfigFile");
}

ProfileContext::ProfileContext(const ParameterMap& given) : users()
{
    parameters = given;
    const auto found = parameters.find(config_file_parameter());
    if (found != parameters.end()) name = CCfString::from_text(found->second.text());
}

void ProfileContext::drop_profiles() noexcept
{
    users.clear();
    NamePool().swap(key_names);
    unsent.reset();
    changes.clear();
}

// Everything that can fail is prepared first, the change recorded next; the store then changes
// in one step that cannot, so that an Add cut short by a failed allocation leaves the store as it
// was (a change recorded for nothing is dropped at the commit, which writes only what the store
// holds).
void ProfileContext::add(const FoldedName& user, const FoldedName& key, const std::vector<CCfString>& values)
{
    if (values.empty()) return;  // a user and a key come only with a value
    const auto user_entry = users.find(user.probe());
    KeyMap* keys = user_entry != users.end() ? &user_entry->second : nullptr;
    const auto key_entry = keys != nullptr ? keys->find(key.probe()) : KeyMap::iterator();
    const bool key_exists = keys != nullptr && key_entry != keys->end();

    ValueSet updated = key_exists ? key_entry->second : ValueSet();
    std::vector<const CCfString*> added;
    updated.insert(values, added);

    const CCfString user_name = keys != nullptr ? user_entry->first : user.holder();
    // A key new to this user shares the record of the name that other users' keys hold.
    const CCfString key_name = key_exists ? key_entry->first : key_names.share_text(key.text());
    if (ChangeLog* log = change_log()) {
        if (keys == nullptr) log->user_created(user_name);
        if (!key_exists) log->key_created(user_name, key_name);
        log->values_added(user_name, key_name, std::move(added));
    }

    if (key_exists) {
        key_entry->second.swap(updated);
    } else if (keys != nullptr) {
        keys->emplace(key_name, std::move(updated));
    } else {
        KeyMap fresh;
        fresh.emplace(key_name, std::move(updated));
        users.emplace(user_name, std::move(fresh));
    }
}

Lookup ProfileContext::remove_value(const KeyPlace& place, const CfChar* text)
{
    ValueSet& values = place.key->second;
    const auto stored = values.find(OrdinalText{text});
    if (stored == values.end()) return Lookup::no_value;
    if (ChangeLog* log = change_log()) log->value_removed(place.user->first, place.key->first, *stored);
    values.erase(OrdinalText{text});
    return Lookup::found;
}

// The log records both drops before anything goes (a drop of what is still there at the commit
// is not written), so that erasing cannot fail after it.
void ProfileContext::remove_values(const KeyPlace& place, const std::vector<CCfString>& values)
{
    ValueSet& held = place.key->second;
    if (ChangeLog* log = change_log()) {
        // Each stored value once, however often the argument names it: a second removal of a
        // value that the first cancelled against its addition would record it as removed.
        ValueSet gone;
        for (const CCfString& text : values) {
            const auto stored = held.find(text);
            if (stored != held.end()) gone.insert(*stored);
        }
        for (const CCfString& value : gone) log->value_removed(place.user->first, place.key->first, value);
        log->key_dropped(place.user->first, place.key->first);
        log->user_dropped(place.user->first);
    }
    for (const CCfString& text : values) held.erase(text);
    KeyMap& keys = place.user->second;
    if (held.empty()) keys.erase(place.key);
    if (keys.empty()) users.erase(place.user);
}

void ProfileContext::remove_key(const KeyPlace& place)
{
    if (ChangeLog* log = change_log()) {
        log->key_removed(place.user->first, place.key->first);
        log->user_dropped(place.user->first);
    }
    place.user->second.erase(place.key);
    if (place.user->second.empty()) users.erase(place.user);
}

Lookup ProfileContext::remove_user(const FoldedName& user)
{
    const auto user_entry = users.find(user.probe());
    if (user_entry == users.end()) return Lookup::no_user;
    if (ChangeLog* log = change_log()) log->user_removed(user_entry->first);
    users.erase(user_entry);
    return Lookup::found;
}

bool ProfileContext::start_replace(UserMap& away) noexcept
{
    ChangeLog* log = change_log();
    if (log == nullptr) return false;
    away.swap(users);
    log->context_replaced();
    // A failed commit's changes are part of the replacement as well.
    unsent.reset();
    return true;
}

std::vector<ChangeRecord> ProfileContext::pending_records()
{
    if (unsent) {
        changes.take_back(*unsent, users);
        unsent.reset();
    }
    return changes.records(users);
}

ChangeLog ProfileContext::take_changes() noexcept
{
    ChangeLog taken;
    std::swap(taken, changes);
    return taken;
}

void ProfileContext::keep_unsent(ChangeLog&& taken)
{
    if (unsent)  // a commit from inside the data source's call failed as well
        unsent->take_back(taken, users);
    else
        unsent.emplace(std::move(taken));
}

void ProfileContext::bring_in(const UserMap& incoming, const std::vector<CCfString>& gone, bool whole)
{
    if (unsent) {
        changes.take_back(*unsent, users);
        unsent.reset();
    }
    // A replacement under way holds the context as it is to be stored: nothing comes in.
    if (changes.replaces_context()) return;
    // The users to replace: those the answer holds or names as gone, and for a whole context
    // also every user it does not hold.
    std::vector<CCfString> touched;
    for (const auto& [user, keys] : incoming) touched.push_back(user);
    touched.insert(touched.end(), gone.begin(), gone.end());
    if (whole)
        for (const auto& [user, keys] : users)
            if (incoming.count(user) == 0) touched.push_back(user);

    // Each touched user as it becomes, staged in nodes of its own so that putting them in
    // place allocates nothing; the log as it becomes, copied.
    UserMap staged;
    std::vector<CCfString> erased;
    ChangeLog log = changes;
    for (const CCfString& user : touched) {
        if (staged.count(user) != 0) continue;
        std::optional<KeyMap> profile;
        const auto in = incoming.find(user);
        if (in != incoming.end()) profile = in->second;
        const auto before = users.find(user);
        apply_records(log.records_of(user, users), profile);
        log.rebase(user, before != users.end() ? &before->second : nullptr, in != incoming.end() ? &in->second : nullptr);
        if (profile)
            staged.emplace(before != users.end() ? before->first : user, std::move(*profile));
        else
            erased.push_back(user);
    }

    for (const CCfString& user : erased) users.erase(user);
    while (!staged.empty()) {
        auto node = staged.extract(staged.begin());
        users.erase(node.key());
        users.insert(std::move(node));
    }
    std::swap(changes, log);
}

}  // namespace VizAru

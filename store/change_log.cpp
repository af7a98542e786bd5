#include "store/change_log.h"

#include <algorithm>
#include <string>

namespace VizAru {
namespace {

using Kind = ChangeRecord::Kind;

// Values may be held without a record (a null element of an array argument): the records carry
// the empty text then, so that a data source always receives a string.
CCfString value_holder(const CCfString& value)
{
    return value.has_record() ? value : CCfString::from_text(CCfString::empty_text());
}

void write_key(std::vector<ChangeRecord>& out, const CCfString& user, const CCfString& key, const ValueSet& values)
{
    out.push_back({Kind::key_present, user, key, {}});
    for (const CCfString& value : values) out.push_back({Kind::value_added, user, key, value_holder(value)});
}

// Values are equal in a key by their text up to the first zero unit; what a data source stores
// is the whole text, so a change of what follows a zero is a change too.
bool same_text(const CCfString& a, const CCfString& b) noexcept
{
    if (a.shares_record_with(b)) return true;
    const uint32_t length = a.length();
    return length == b.length() && std::char_traits<char16_t>::compare(a.text(), b.text(), length) == 0;
}

// Whether `values` holds `value` with its whole text.
bool holds_exactly(const ValueSet* values, const CCfString& value) noexcept
{
    if (values == nullptr) return false;
    const auto found = values->find(value);
    return found != values->end() && same_text(*found, value);
}

// All of `second` (the later log) without what `minus2` holds with the same whole text, and
// `first` without what `minus` holds so; the later log's value wins over one equal up to a zero
// unit. Only the same text cancels: a value removed and one equal to it up to a zero unit added
// are both written, as within one log.
ValueSet combined(const ValueSet& first, const ValueSet& minus, const ValueSet& second, const ValueSet& minus2)
{
    ValueSet out;
    for (const CCfString& value : second)
        if (!holds_exactly(&minus2, value)) out.insert(value);
    for (const CCfString& value : first)
        if (!holds_exactly(&minus, value)) out.insert(value);
    return out;
}

}  // namespace

ChangeLog::KeyChange* ChangeLog::key_change(const CCfString& user, const CCfString& key)
{
    UserChange& change = users_[user];
    if (change.replaced || change.fresh) return nullptr;
    KeyChange& key_change = change.keys[key];
    return key_change.replaced || key_change.fresh ? nullptr : &key_change;
}

void ChangeLog::user_created(const CCfString& user)
{
    const auto [entry, first] = users_.try_emplace(user);
    if (first)
        entry->second.fresh = true;
    else
        entry->second.created = true;
}

void ChangeLog::key_created(const CCfString& user, const CCfString& key)
{
    UserChange& change = users_[user];
    if (change.replaced || change.fresh) return;
    const auto [entry, first] = change.keys.try_emplace(key);
    if (first)
        entry->second.fresh = true;
    else if (!entry->second.replaced && !entry->second.fresh)
        entry->second.created = true;
}

void ChangeLog::value_added(const CCfString& user, const CCfString& key, const CCfString& value)
{
    KeyChange* change = key_change(user, key);
    if (change == nullptr) return;
    // A value removed and added again is where it was: nothing to write.
    const auto removed = change->removed.find(value);
    if (removed != change->removed.end() && same_text(*removed, value)) {
        change->removed.erase(value);
        return;
    }
    change->added.erase(value);
    change->added.insert(value);
}

void ChangeLog::values_added(const CCfString& user, const CCfString& key, std::vector<const CCfString*> values)
{
    if (values.size() <= 1) {
        for (const CCfString* value : values) value_added(user, key, *value);
        return;
    }
    KeyChange* change = key_change(user, key);
    if (change == nullptr) return;
    const auto by_order = [](const CCfString* a, const CCfString* b) { return ordinal_less(*a, *b); };
    std::sort(values.begin(), values.end(), by_order);
    // Those removed before are where they were; the rest go into `added`, each in place of an
    // equal value added before, as one by one.
    std::vector<const CCfString*> back;
    std::vector<const CCfString*> fresh;
    fresh.reserve(values.size());
    for (const CCfString* value : values) {
        const auto removed = change->removed.find(*value);
        (removed != change->removed.end() && same_text(*removed, *value) ? back : fresh).push_back(value);
    }
    // The merge may run out of memory; the erase after it cannot fail.
    change->added.merge(fresh);
    if (!back.empty())
        change->removed.erase_if([&](const CCfString& stored) {
            return std::binary_search(back.begin(), back.end(), &stored, by_order);
        });
}

void ChangeLog::value_removed(const CCfString& user, const CCfString& key, const CCfString& value)
{
    KeyChange* change = key_change(user, key);
    if (change == nullptr) return;
    const auto added = change->added.find(value);
    if (added != change->added.end() && same_text(*added, value)) {
        change->added.erase(value);
        return;
    }
    change->removed.erase(value);
    change->removed.insert(value);
}

void ChangeLog::key_dropped(const CCfString& user, const CCfString& key)
{
    if (KeyChange* change = key_change(user, key)) change->dropped = true;
}

void ChangeLog::user_dropped(const CCfString& user)
{
    UserChange& change = users_[user];
    if (!change.replaced && !change.fresh) change.dropped = true;
}

void ChangeLog::key_removed(const CCfString& user, const CCfString& key)
{
    UserChange& change = users_[user];
    if (change.replaced || change.fresh) return;
    KeyChange& key_change = change.keys[key];
    key_change = KeyChange{};
    key_change.replaced = true;
}

void ChangeLog::user_removed(const CCfString& user)
{
    UserChange& change = users_[user];
    change = UserChange{};
    change.replaced = true;
}

std::vector<ChangeRecord> ChangeLog::records(const UserMap& now) const
{
    std::vector<ChangeRecord> out;
    if (whole_) {
        out.push_back({Kind::context_cleared, {}, {}, {}});
        for (const auto& [user, keys] : now) {
            out.push_back({Kind::user_present, user, {}, {}});
            for (const auto& [key, values] : keys) write_key(out, user, key, values);
        }
        return out;
    }
    for (const auto& [user, change] : users_) append_records(out, user, change, now);
    return out;
}

std::vector<ChangeRecord> ChangeLog::records_of(const CCfString& user, const UserMap& now) const
{
    std::vector<ChangeRecord> out;
    if (whole_) {
        out.push_back({Kind::user_removed, user, {}, {}});
        const auto present = now.find(user);
        if (present == now.end()) return out;
        out.push_back({Kind::user_present, user, {}, {}});
        for (const auto& [key, values] : present->second) write_key(out, user, key, values);
        return out;
    }
    const auto found = users_.find(user);
    if (found != users_.end()) append_records(out, found->first, found->second, now);
    return out;
}

void ChangeLog::append_records(std::vector<ChangeRecord>& out, const CCfString& user, const UserChange& change,
                               const UserMap& now)
{
    const auto present = now.find(user);
    const KeyMap* keys = present != now.end() ? &present->second : nullptr;
    if (change.replaced || change.fresh) {
        if (change.replaced) out.push_back({Kind::user_removed, user, {}, {}});
        if (keys == nullptr) return;
        out.push_back({Kind::user_present, user, {}, {}});
        for (const auto& [key, values] : *keys) write_key(out, user, key, values);
        return;
    }
    if (keys != nullptr && change.created) out.push_back({Kind::user_present, user, {}, {}});
    for (const auto& [key, key_change] : change.keys) {
        const auto found = keys != nullptr ? keys->find(key) : KeyMap::const_iterator();
        const ValueSet* values = keys != nullptr && found != keys->end() ? &found->second : nullptr;
        if (key_change.replaced || key_change.fresh) {
            if (key_change.replaced) out.push_back({Kind::key_removed, user, key, {}});
            if (values != nullptr) write_key(out, user, key, *values);
            continue;
        }
        if (values != nullptr && key_change.created) out.push_back({Kind::key_present, user, key, {}});
        // What the log holds is checked against the store: a change recorded by an operation
        // that failed before it changed the store is not written. Removals go first, so that a
        // value replaced by one equal up to a zero unit ends as the new one.
        for (const CCfString& value : key_change.removed)
            if (!holds_exactly(values, value)) out.push_back({Kind::value_removed, user, key, value_holder(value)});
        for (const CCfString& value : key_change.added)
            if (holds_exactly(values, value)) out.push_back({Kind::value_added, user, key, value_holder(value)});
        if (values == nullptr && key_change.dropped) out.push_back({Kind::key_dropped, user, key, {}});
    }
    if (keys == nullptr && change.dropped) out.push_back({Kind::user_dropped, user, {}, {}});
}

void apply_records(const std::vector<ChangeRecord>& records, std::optional<KeyMap>& user)
{
    // As the data sources apply them: records that end with a key taken away take a user left
    // without keys with them.
    bool may_be_empty = false;
    for (const ChangeRecord& record : records) {
        const Kind kind = record.kind;
        if (kind == Kind::key_removed || kind == Kind::key_dropped) may_be_empty = true;
        if (kind == Kind::key_present || kind == Kind::value_added || kind == Kind::user_removed || kind == Kind::user_dropped)
            may_be_empty = false;
        switch (record.kind) {
        case Kind::user_present:
            if (!user) user.emplace();
            break;
        case Kind::user_removed: user.reset(); break;
        case Kind::user_dropped:
            if (user && user->empty()) user.reset();
            break;
        case Kind::key_present:
            if (!user) user.emplace();
            (*user)[record.key];
            break;
        case Kind::key_removed:
            if (user) user->erase(record.key);
            break;
        case Kind::key_dropped:
            if (user) {
                const auto found = user->find(record.key);
                if (found != user->end() && found->second.empty()) user->erase(found);
            }
            break;
        case Kind::value_added:
            if (!user) user.emplace();
            (*user)[record.key].insert(record.value);
            break;
        case Kind::value_removed:
            if (user) {
                const auto found = user->find(record.key);
                if (found != user->end()) found->second.erase(record.value);
            }
            break;
        case Kind::context_cleared: user.reset(); break;
        }
    }
    if (may_be_empty && user && user->empty()) user.reset();
}

namespace {

// A fresh key, or the keys of a fresh user, as the values they hold now, each added.
template <class KeyChange>
KeyChange tracked_key(const ValueSet* values)
{
    KeyChange change;
    change.created = true;
    if (values != nullptr) change.added = *values;
    return change;
}

// What a key's log holds counted from `stored`, the key's values as the store holds them now
// (null: no such key): a value added here that the store already holds, or one removed here
// that it no longer holds, is no change any more. Otherwise a later Remove of a value added
// here would cancel the addition and leave the stored value in place, and a later Add of a
// value removed here would cancel the removal and write nothing.
template <class KeyChange>
void settle(KeyChange& change, const ValueSet* stored)
{
    ValueSet added;
    for (const CCfString& value : change.added)
        if (!holds_exactly(stored, value)) added.insert(value);
    ValueSet removed;
    for (const CCfString& value : change.removed)
        if (stored != nullptr && stored->find(value) != stored->end()) removed.insert(value);
    change.added.swap(added);
    change.removed.swap(removed);
}

const ValueSet* values_of(const KeyMap* keys, const CCfString& key) noexcept
{
    if (keys == nullptr) return nullptr;
    const auto found = keys->find(key);
    return found != keys->end() ? &found->second : nullptr;
}

}  // namespace

void ChangeLog::rebase(const CCfString& user, const KeyMap* before, const KeyMap* stored)
{
    const auto found = users_.find(user);
    if (found == users_.end()) return;
    UserChange& change = found->second;
    if (change.replaced) return;  // removed here: written whole after its removal, whatever is stored
    if (stored == nullptr) {
        // Gone from the store: a fresh user is still made afresh, and a value this host removed
        // is no change any more (else it would take the value from a user made there again).
        if (!change.fresh)
            for (auto& [key, key_change] : change.keys)
                if (!key_change.replaced && !key_change.fresh) settle(key_change, nullptr);
        return;
    }
    if (change.fresh) {
        // Made here, and there now: what this host made of it counts key by key. A user that
        // this host made and emptied again is nothing of this host's any more, so its commit does
        // not make the user again where another host removed it meanwhile.
        UserChange tracked;
        tracked.created = before != nullptr;
        if (before != nullptr)
            for (const auto& [key, values] : *before) {
                KeyChange key_change = tracked_key<KeyChange>(&values);
                if (stored->count(key) == 0) {  // the key is still made afresh
                    key_change = KeyChange{};
                    key_change.fresh = true;
                } else {
                    settle(key_change, values_of(stored, key));
                }
                tracked.keys.emplace(key, std::move(key_change));
            }
        change = std::move(tracked);
        return;
    }
    for (auto& [key, key_change] : change.keys) {
        if (key_change.replaced) continue;  // written whole after its removal
        if (key_change.fresh) {
            if (stored->count(key) == 0) continue;
            key_change = tracked_key<KeyChange>(values_of(before, key));
        }
        settle(key_change, values_of(stored, key));
    }
}

void ChangeLog::take_back(const ChangeLog& earlier, const UserMap& now)
{
    // A replacement writes the context whole as it is now, which holds every change of both.
    if (whole_) return;
    if (earlier.whole_) {
        context_replaced();
        return;
    }
    std::map<CCfString, UserChange, OrdinalLess> merged = users_;
    for (const auto& [user, before] : earlier.users_) {
        const auto [entry, first] = merged.try_emplace(user, before);
        if (first) continue;
        UserChange& after = entry->second;
        if (after.replaced) continue;  // written whole anyway
        if (before.replaced || before.fresh) {
            // The later changes are part of what is written whole.
            const bool replaced = before.replaced;
            after = UserChange{};
            after.replaced = replaced;
            after.fresh = !replaced;
            continue;
        }
        const auto present = now.find(user);
        if (after.fresh) {
            // Made again after the earlier log emptied it: its values count one by one, so that
            // the earlier removals still count.
            after = UserChange{};
            after.created = true;
            if (present != now.end())
                for (const auto& [key, values] : present->second) after.keys.emplace(key, tracked_key<KeyChange>(&values));
        }
        after.created = after.created || before.created;
        after.dropped = after.dropped || before.dropped;
        for (const auto& [key, older] : before.keys) {
            const auto [key_entry, new_key] = after.keys.try_emplace(key, older);
            if (new_key) continue;
            KeyChange& newer = key_entry->second;
            if (newer.replaced) continue;
            if (older.replaced || older.fresh) {
                const bool replaced = older.replaced;
                newer = KeyChange{};
                newer.replaced = replaced;
                newer.fresh = !replaced;
                continue;
            }
            if (newer.fresh) {
                const ValueSet* values = nullptr;
                if (present != now.end()) {
                    const auto found = present->second.find(key);
                    if (found != present->second.end()) values = &found->second;
                }
                newer = tracked_key<KeyChange>(values);
            }
            newer.created = newer.created || older.created;
            newer.dropped = newer.dropped || older.dropped;
            // The later log counts from where the earlier one ended: a value added in one and
            // removed in the other is back where it was.
            ValueSet added = combined(older.added, newer.removed, newer.added, older.removed);
            ValueSet removed = combined(older.removed, newer.added, newer.removed, older.added);
            newer.added.swap(added);
            newer.removed.swap(removed);
        }
    }
    users_.swap(merged);
}

}  // namespace VizAru

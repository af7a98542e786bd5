#include "exchange/profile_exchange.h"

#include "framework/mapobject/exchange_tree.h"

#include <iterator>
#include <utility>

namespace VizAru {
namespace {

// Puts `entry` under `name`, replacing what a name met before holds. Data sources answer in
// name order as a rule, so a name after the last one goes in at the end without a search.
template <class Map, class Entry>
void put_entry(Map& map, CCfString&& name, Entry&& entry)
{
    if (map.empty() || ordinal_less(std::prev(map.end())->first, name)) {
        map.emplace_hint(map.end(), std::move(name), std::forward<Entry>(entry));
        return;
    }
    map[std::move(name)] = std::forward<Entry>(entry);
}

// The answer is outside code: every step that does not give what the shape needs ends the
// import, and nothing half-built reaches the store. Each level is built apart and put in
// whole when its map has been read.
class Import final : public exchange::Visitor {
public:
    void user(cf::unique_string& name, const CfVariant&) override
    {
        user_ = CCfString::adopt(name.detach());
        keys_.clear();
    }
    void user_end() override { put_entry(users, std::move(user_), std::move(keys_)); }
    void key(cf::unique_string& name, const CfVariant&) override
    {
        key_ = pooled(name);
        values_.clear();
    }
    // A key named twice keeps the values of its last occurrence.
    void key_end() override { put_entry(keys_, std::move(key_), std::move(values_)); }
    // Whatever the entry holds is not read: its name is the value.
    void value(cf::unique_string& name, const CfVariant&) override { values_.insert(CCfString::adopt(name.detach())); }
    // An entry of a key's map whose content cannot be had is still a value: its content is
    // never read.
    bool go_on(const exchange::Outcome& fault) override
    {
        return fault.fault == exchange::Fault::value_failed && fault.level == exchange::Level::values;
    }

    UserMap users;
    NamePool key_names;

private:
    // A key name shares the record of an equal name met before in this context.
    CCfString pooled(cf::unique_string& name)
    {
        if (!name) return {};
        CCfString shared = key_names.find(name.get(), CfStringLen(name.get()));
        if (shared.has_record()) return shared;
        return key_names.keep(CCfString::adopt(name.detach()));
    }

    CCfString user_;
    KeyMap keys_;
    CCfString key_;
    ValueSet values_;
};

}  // namespace

bool import_users(CfVariant& value, UserMap& users, NamePool& key_names)
{
    cf::unique_variant answer;
    *answer.get() = value;
    (void)CfVariantInit(&value);
    Import import;
    if (!exchange::visit(*answer.get(), import)) return false;
    users.swap(import.users);
    key_names.swap(import.key_names);
    return true;
}

bool ImportProfiles(ProfileContext& context, CfVariant& value)
{
    return import_users(value, context.users, context.key_names);
}

CFRESULT LoadConfiguration(IUserProfileDatasource* source, ProfileContext& context)
{
    if (source == nullptr || context.name.empty()) return RESULT_INVALID_ARG;
    cf::unique_variant answer;
    CFSTR name = CfCopyString(context.name.handle());
    if (name == nullptr) throw std::bad_alloc();
    const CFRESULT loaded = source->Load(name, answer.get());
    if (CF_FAILED(loaded)) return loaded;
    CfVariant copy;
    (void)CfVariantInit(&copy);
    if (CfVariantCopy(&copy, answer.get()) == RESULT_OUT_OF_MEMORY) throw std::bad_alloc();
    if (!ImportProfiles(context, copy)) return RESULT_FAIL;
    return loaded;
}

}  // namespace VizAru

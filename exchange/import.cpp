#include "exchange/profile_exchange.h"

#include "exchange/map_object.h"

#include <iterator>
#include <utility>

namespace VizAru {
namespace {

// The answer is outside code: every step that does not give what the shape needs ends the
// import, and nothing half-built reaches the store.
struct ShapeError {};

cf::com_ptr<ICfMapStringToVariant> map_of(const CfVariant& value)
{
    const uint16_t type = value.vt & CF_VT_TYPEMASK;
    if ((value.vt & CF_VT_ARRAY) != 0 || (type != CF_VT_UNKNOWN && type != CF_VT_OBJECT)) throw ShapeError{};
    void* pointer = value.v.unk;
    if ((value.vt & CF_VT_BYREF) != 0) {
        if (value.v.byref == nullptr) throw ShapeError{};
        pointer = *static_cast<void**>(value.v.byref);
    }
    if (pointer == nullptr) throw ShapeError{};
    cf::com_ptr<ICfMapStringToVariant> map;
    const CFRESULT found = static_cast<ICfUnknown*>(pointer)->QueryInterface(&IID_ICfMapStringToVariant, map.put_void());
    if (CF_FAILED(found) || !map) throw ShapeError{};
    return map;
}

uint32_t count_of(ICfMapStringToVariant& map)
{
    uint32_t count = 0;
    if (CF_FAILED(map.GetCount(&count))) throw ShapeError{};
    return count;
}

CCfString name_at(ICfMapStringToVariant& map, uint32_t index)
{
    CFSTR name = nullptr;
    if (CF_FAILED(map.GetNameAt(index, &name))) {
        (void)CfDestroyString(name);
        throw ShapeError{};
    }
    return CCfString::adopt(name);
}

// A key name shares the record of an equal name met before in this context.
CCfString pooled_name_at(ICfMapStringToVariant& map, uint32_t index, NamePool& pool)
{
    CFSTR name = nullptr;
    if (CF_FAILED(map.GetNameAt(index, &name))) {
        (void)CfDestroyString(name);
        throw ShapeError{};
    }
    cf::unique_string owned(name);
    if (!owned) return {};
    CCfString shared = pool.find(owned.get(), CfStringLen(owned.get()));
    if (shared.has_record()) return shared;
    return pool.keep(CCfString::adopt(owned.detach()));
}

void value_at(ICfMapStringToVariant& map, uint32_t index, cf::unique_variant& value)
{
    if (CF_FAILED(map.GetAt(index, value.get()))) throw ShapeError{};
}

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

ValueSet import_values(ICfMapStringToVariant& map)
{
    ValueSet values;
    const uint32_t count = count_of(map);
    for (uint32_t i = 0; i < count; ++i) {
        CCfString text = name_at(map, i);
        // Whatever the entry holds is not read: its name is the value.
        cf::unique_variant unread;
        (void)map.GetAt(i, unread.get());
        values.insert(std::move(text));
    }
    return values;
}

KeyMap import_keys(ICfMapStringToVariant& map, NamePool& key_names)
{
    KeyMap keys;
    const uint32_t count = count_of(map);
    for (uint32_t i = 0; i < count; ++i) {
        CCfString key = pooled_name_at(map, i, key_names);
        cf::unique_variant value;
        value_at(map, i, value);
        // A key named twice keeps the values of its last occurrence.
        put_entry(keys, std::move(key), import_values(*map_of(*value.get())));
    }
    return keys;
}

}  // namespace

bool ImportUsers(CfVariant& value, UserMap& users, NamePool& key_names)
{
    cf::unique_variant answer;
    *answer.get() = value;
    (void)CfVariantInit(&value);
    try {
        const auto root = map_of(*answer.get());
        UserMap imported;
        NamePool pooled;
        const uint32_t count = count_of(*root);
        for (uint32_t i = 0; i < count; ++i) {
            CCfString user = name_at(*root, i);
            cf::unique_variant user_value;
            value_at(*root, i, user_value);
            put_entry(imported, std::move(user), import_keys(*map_of(*user_value.get()), pooled));
        }
        users.swap(imported);
        key_names.swap(pooled);
        return true;
    } catch (const ShapeError&) {
        return false;
    }
}

bool ImportProfiles(ProfileContext& context, CfVariant& value)
{
    return ImportUsers(value, context.users, context.key_names);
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

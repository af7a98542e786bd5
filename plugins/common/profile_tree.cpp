#include "plugins/common/profile_tree.h"

#include <limits>
#include <new>

#include "cf/cf_handles.hpp"
#include "exchange/map_object.h"

using VizAru::CCfString;

namespace profile_source {
namespace {

cf::com_ptr<ICfMapStringToVariant> map_of(const CfVariant& value)
{
    const uint16_t type = value.vt & CF_VT_TYPEMASK;
    if ((value.vt & CF_VT_ARRAY) != 0 || (type != CF_VT_UNKNOWN && type != CF_VT_OBJECT))
        throw InvalidTree("an entry of the tree is not a map object");
    void* pointer = value.v.unk;
    if ((value.vt & CF_VT_BYREF) != 0) pointer = value.v.byref != nullptr ? *static_cast<void**>(value.v.byref) : nullptr;
    if (pointer == nullptr) throw InvalidTree("an entry of the tree holds no object");
    cf::com_ptr<ICfMapStringToVariant> map;
    if (CF_FAILED(static_cast<ICfUnknown*>(pointer)->QueryInterface(&IID_ICfMapStringToVariant, map.put_void())) || !map)
        throw InvalidTree("an object of the tree is not a string-to-variant map");
    return map;
}

// Calls visit(name, value) for every entry of `map`, in the map's order.
template <class Visit>
void each_entry(ICfMapStringToVariant& map, Visit&& visit)
{
    uint32_t count = 0;
    if (CF_FAILED(map.GetCount(&count))) throw InvalidTree("a map of the tree does not tell its count");
    for (uint32_t i = 0; i < count; ++i) {
        cf::unique_string name;
        cf::unique_variant value;
        if (CF_FAILED(map.GetNameAt(i, name.put())) || CF_FAILED(map.GetAt(i, value.get())))
            throw InvalidTree("an entry of the tree cannot be read");
        visit(text_of(name.get()), *value.get());
    }
}

CCfString holder(const Text& text)
{
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
    CFSTR made = nullptr;
    if (CF_FAILED(CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), &made)) || made == nullptr)
        throw std::bad_alloc();
    return CCfString::adopt(made);
}

// The trees' maps are ordered by their 16-bit units, which is the framework's own order of
// names: each map object is built from its entries as they come, without a building map.
cf::com_ptr<ICfMapStringToVariant> values_object(const Values& values)
{
    CCfOrderedMapBuilder building(values.size());
    for (const Text& value : values) {
        CCfString name = holder(value);
        // The entry's value is the text once more, as the component's own export writes it.
        cf::unique_variant text;
        text->vt = CF_VT_STRING;
        text->v.str = CfCopyString(name.handle());
        if (text->v.str == nullptr) throw std::bad_alloc();
        building.append(std::move(name), *text.get());
    }
    return building.make_object();
}

cf::com_ptr<ICfMapStringToVariant> keys_object(const Keys& keys)
{
    CCfOrderedMapBuilder building(keys.size());
    for (const auto& [key, values] : keys) building.append_object(holder(key), values_object(values));
    return building.make_object();
}

}  // namespace

Users read_tree(const CfVariant& tree)
{
    Users users;
    each_entry(*map_of(tree), [&](Text user, const CfVariant& user_value) {
        Keys& keys = users[std::move(user)];
        each_entry(*map_of(user_value), [&](Text key, const CfVariant& key_value) {
            Values& values = keys[std::move(key)];
            // Only the entry names are the values; what the entries hold is not read.
            each_entry(*map_of(key_value), [&](Text value, const CfVariant&) { values.insert(std::move(value)); });
        });
    });
    return users;
}

void write_tree(const Users& users, CfVariant* out)
{
    CCfOrderedMapBuilder building(users.size());
    for (const auto& [user, keys] : users) building.append_object(holder(user), keys_object(keys));
    cf::com_ptr<ICfMapStringToVariant> root = building.make_object();
    (void)CfVariantInit(out);
    out->vt = CF_VT_UNKNOWN;
    out->v.unk = static_cast<ICfUnknown*>(root.detach());
}

}  // namespace profile_source

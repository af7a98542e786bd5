#include "tools/upctl/profile_tree.h"

#include "cf/cf_handles.hpp"
#include "tools/upctl/text.h"

namespace upctl {
namespace {

// The map interface of a variant that holds an object (0x19 or 0x35, possibly by reference).
cf::com_ptr<ICfMapStringToVariant> map_of(const CfVariant& value)
{
    cf::com_ptr<ICfMapStringToVariant> map;
    const uint16_t type = value.vt & CF_VT_TYPEMASK;
    if (type != CF_VT_UNKNOWN && type != CF_VT_OBJECT) return map;
    void* object = value.v.unk;
    if ((value.vt & CF_VT_BYREF) != 0) object = value.v.byref != nullptr ? *static_cast<void**>(value.v.byref) : nullptr;
    if (object == nullptr) return map;
    if (CF_FAILED(static_cast<ICfUnknown*>(object)->QueryInterface(&IID_ICfMapStringToVariant, map.put_void())))
        map.reset();
    return map;
}

// Calls visit(name, value) for every entry in the map's order; stops at the first failure.
template <class Visit>
CFRESULT each_entry(const CfVariant& value, Visit&& visit)
{
    const auto map = map_of(value);
    if (!map) return RESULT_FAIL;
    uint32_t count = 0;
    CF_RETURN_IF_FAILED(map->GetCount(&count));
    for (uint32_t i = 0; i < count; ++i) {
        cf::unique_string name;
        cf::unique_variant entry;
        CF_RETURN_IF_FAILED(map->GetNameAt(i, name.put()));
        CF_RETURN_IF_FAILED(map->GetAt(i, entry.get()));
        CF_RETURN_IF_FAILED(visit(utf8_of(name.get()), *entry.get()));
    }
    return RESULT_OK;
}

}  // namespace

CFRESULT read_profile(const CfVariant& user_map, Profile& out)
{
    out.clear();
    return each_entry(user_map, [&out](std::string key, const CfVariant& key_map) {
        KeyValues entry{std::move(key), {}};
        // A key's values are the names of its map; the entries' own values repeat them.
        CF_RETURN_IF_FAILED(each_entry(key_map, [&entry](std::string value, const CfVariant&) {
            entry.values.push_back(std::move(value));
            return RESULT_OK;
        }));
        out.push_back(std::move(entry));
        return RESULT_OK;
    });
}

CFRESULT read_context(const CfVariant& root, ContextProfiles& out)
{
    out.clear();
    return each_entry(root, [&out](std::string user, const CfVariant& user_map) {
        UserProfile entry{std::move(user), {}};
        CF_RETURN_IF_FAILED(read_profile(user_map, entry.keys));
        out.push_back(std::move(entry));
        return RESULT_OK;
    });
}

}  // namespace upctl

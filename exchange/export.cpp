#include "exchange/map_object.h"
#include "exchange/profile_exchange.h"

namespace VizAru {
namespace {

// An entry name: a new framework string with the stored text.
CCfString entry_name(const CCfString& stored)
{
    return CCfString::from_text(stored.text());
}

// The store keeps every level ordered by the ordinal order of the zero-terminated texts, each
// text once; an entry name is that text as a new string, so the framework's order of the names
// is the store's own order, and the objects are built in it without being sorted again.
cf::com_ptr<ICfMapStringToVariant> values_object(const ValueSet& values)
{
    CCfOrderedMapBuilder building(values.size());
    for (const CCfString& value : values) {
        CfVariant text;
        (void)CfVariantInit(&text);
        text.vt = CF_VT_STRING;
        text.v.str = value.handle() != nullptr ? CfCopyString(value.handle()) : CfCreateString(CCfString::empty_text());
        if (text.v.str == nullptr) throw std::bad_alloc();
        cf::unique_variant held;
        *held.get() = text;
        building.append(entry_name(value), *held.get());
    }
    return building.make_object();
}

cf::com_ptr<ICfMapStringToVariant> keys_object(const KeyMap& keys)
{
    CCfOrderedMapBuilder building(keys.size());
    for (const auto& [key, values] : keys) building.append_object(entry_name(key), values_object(values));
    return building.make_object();
}

void hand_out(cf::com_ptr<ICfMapStringToVariant> object, CfVariant* result)
{
    (void)CfVariantInit(result);
    result->vt = CF_VT_UNKNOWN;
    result->v.unk = static_cast<ICfUnknown*>(object.detach());
}

}  // namespace

void ExportUser(const KeyMap& keys, CfVariant* result)
{
    hand_out(keys_object(keys), result);
}

void ExportProfiles(const ProfileContext& context, CfVariant* result)
{
    CCfOrderedMapBuilder root(context.users.size());
    for (const auto& [user, keys] : context.users) root.append_object(entry_name(user), keys_object(keys));
    hand_out(root.make_object(), result);
}

CFRESULT SaveExported(IUserProfileDatasource* source, ProfileContext& context, cf::unique_variant& tree)
{
    CFSTR name = CfCopyString(context.name.handle());
    if (name == nullptr) throw std::bad_alloc();
    // The data source receives a bitwise copy; it takes its own reference on what it keeps.
    CfVariant copy = *tree.get();
    return source->Save(name, &copy);
}

CFRESULT SaveConfiguration(IUserProfileDatasource* source, ProfileContext& context)
{
    if (source == nullptr || context.name.empty()) return RESULT_INVALID_ARG;
    cf::unique_variant tree;
    ExportProfiles(context, tree.get());
    return SaveExported(source, context, tree);
}

}  // namespace VizAru

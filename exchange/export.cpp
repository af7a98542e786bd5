#include "exchange/profile_exchange.h"

#include "framework/mapobject/exchange_tree.h"

namespace VizAru {
namespace {

// The store keeps every level ordered by the ordinal order of the zero-terminated texts, each
// text once; an entry name is that text as a new string, so the framework's order of the names
// is the store's own order, and the objects are built in it without being sorted again.
struct StoredTexts {
    CCfString name(const CCfString& stored) const { return CCfString::from_text(stored.text()); }
    // A value's entry holds a copy of the stored string itself.
    CFSTR value(const CCfString& stored, const CCfString&) const
    {
        return stored.handle() != nullptr ? CfCopyString(stored.handle()) : CfCreateString(CCfString::empty_text());
    }
};

}  // namespace

void export_user(const KeyMap& keys, CfVariant* result)
{
    exchange::hand_out(exchange::build<exchange::Level::keys>(keys, StoredTexts{}), result);
}

void ExportProfiles(const ProfileContext& context, CfVariant* result)
{
    exchange::hand_out(exchange::build(context.users, StoredTexts{}), result);
}

CFRESULT save_exported(IUserProfileDatasource* source, ProfileContext& context, cf::unique_variant& tree)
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
    return save_exported(source, context, tree);
}

}  // namespace VizAru

#include "tools/upctl/profile_tree.h"

#include "cf/cf_handles.hpp"
#include "framework/mapobject/exchange_tree.h"
#include "tools/upctl/text.h"

namespace upctl {
namespace {

namespace exchange = VizAru::exchange;

// Entries in the maps' own order; the first failure ends the reading with RESULT_FAIL for a
// variant that holds no map and with the map's own answer for an operation that failed.
class Reader final : public exchange::Visitor {
public:
    explicit Reader(ContextProfiles* users, Profile& keys) : users_(users), keys_(&keys) {}

    void user(cf::unique_string& name, const CfVariant&) override
    {
        users_->push_back(UserProfile{utf8_of(name.get()), {}});
        keys_ = &users_->back().keys;
    }
    void key(cf::unique_string& name, const CfVariant&) override
    {
        keys_->push_back(KeyValues{utf8_of(name.get()), {}});
    }
    // A key's values are the names of its map; the entries' own values repeat them.
    void value(cf::unique_string& name, const CfVariant&) override { keys_->back().values.push_back(utf8_of(name.get())); }

private:
    ContextProfiles* users_;
    Profile* keys_;
};

}  // namespace

CFRESULT read_profile(const CfVariant& user_map, Profile& out)
{
    out.clear();
    Reader reader(nullptr, out);
    return exchange::visit(user_map, reader, exchange::Level::keys).code;
}

CFRESULT read_context(const CfVariant& root, ContextProfiles& out)
{
    out.clear();
    Profile unused;
    Reader reader(&out, unused);
    return exchange::visit(root, reader).code;
}

}  // namespace upctl

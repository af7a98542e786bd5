#include "plugins/common/profile_tree.h"

#include "cf/cf_handles.hpp"
#include "framework/mapobject/exchange_tree.h"

namespace exchange = VizAru::exchange;

namespace profile_source {
namespace {

[[noreturn]] void refuse(exchange::Fault fault)
{
    switch (fault) {
    case exchange::Fault::not_object: throw InvalidTree("an entry of the tree is not a map object");
    case exchange::Fault::no_object: throw InvalidTree("an entry of the tree holds no object");
    case exchange::Fault::not_map: throw InvalidTree("an object of the tree is not a string-to-variant map");
    case exchange::Fault::count_failed: throw InvalidTree("a map of the tree does not tell its count");
    default: throw InvalidTree("an entry of the tree cannot be read");
    }
}

// Every name and value exactly as the tree holds it; a name that comes twice joins what its
// occurrences hold.
class Reader final : public exchange::Visitor {
public:
    void user(cf::unique_string& name, const CfVariant&) override { keys_ = &users[text_of(name.get())]; }
    void key(cf::unique_string& name, const CfVariant&) override { values_ = &(*keys_)[text_of(name.get())]; }
    // Only the entry names are the values; what the entries hold is not read.
    void value(cf::unique_string& name, const CfVariant&) override { values_->insert(text_of(name.get())); }

    Users users;

private:
    Keys* keys_ = nullptr;
    Values* values_ = nullptr;
};

}  // namespace

Users read_tree(const CfVariant& tree)
{
    Reader reader;
    if (const exchange::Outcome read = exchange::visit(tree, reader); !read) refuse(read.fault);
    return std::move(reader.users);
}

void write_tree(const Users& users, CfVariant* out)
{
    exchange::hand_out(exchange::build(users, exchange::UnitTexts{}), out);
}

}  // namespace profile_source

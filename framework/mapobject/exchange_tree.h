// The profile exchange shape, walked and made in one place: a variant holding a map object of
// users, each a map object of keys, each a map object whose entry names are the key's values.
// The component's import and export, the data-source plug-ins, upctl and the test sources all
// read and write it through `visit` and `build`.
#ifndef CF_MAPOBJECT_EXCHANGE_TREE_H
#define CF_MAPOBJECT_EXCHANGE_TREE_H

#include <new>
#include <string>
#include <utility>

#include "cf/cf_handles.hpp"
#include "cf/cf_interfaces.h"
#include "framework/mapobject/map_object.h"

namespace VizAru::exchange {

// The level of a map in the tree: the root holds users, a user's map keys, a key's map values.
enum class Level { users, keys, values };

enum class Fault {
    none,
    not_object,    // the variant's tag holds no interface pointer, or carries the array flag
    no_object,     // a null interface pointer, or a null address of one
    not_map,       // QueryInterface for the map interface fails or stores null
    count_failed,  // GetCount fails
    name_failed,   // GetNameAt fails
    value_failed,  // GetAt fails
};

// Where a walk stopped, or a step that did not give what the shape needs.
struct Outcome {
    Fault fault = Fault::none;
    // The level of the map that was to be had, or whose operation failed.
    Level level = Level::users;
    // RESULT_FAIL for a variant that yields no map; else the failing operation's own answer.
    CFRESULT code = RESULT_OK;
    explicit operator bool() const noexcept { return fault == Fault::none; }
};

// What a walk calls, in the order of the maps' own indices. `name` holds what GetNameAt stored
// (null when it stored nothing); a visitor that keeps it takes it with detach(). `value` is the
// entry's variant, alive for the call. A user's or key's entry is reported before its map is
// walked, its end after.
class Visitor {
public:
    virtual void user(cf::unique_string& name, const CfVariant& value);
    virtual void user_end();
    virtual void key(cf::unique_string& name, const CfVariant& value);
    virtual void key_end();
    virtual void value(cf::unique_string& name, const CfVariant& value);
    // A step that failed. False (the default) ends the walk, which answers `fault`. True goes on
    // past it: a variant without a map has its entry reported with nothing below, a failed
    // count, name or value is taken as the call left it.
    virtual bool go_on(const Outcome& fault);

protected:
    ~Visitor() = default;
};

// Walks the tree held by `tree`, whose map is of level `top`. Calls into the received objects:
// QueryInterface, GetCount, then per index GetNameAt and (when the name was read) GetAt, and
// Release; every reference and variant it takes is given back before it returns. Exceptions
// of the visitor pass through.
Outcome visit(const CfVariant& tree, Visitor& visitor, Level top = Level::users);

// Fills `out` (initialised here) with `object` under tag 0x19, taking its reference.
void hand_out(cf::com_ptr<ICfMapStringToVariant> object, CfVariant* out);

namespace detail {

constexpr Level below(Level level)
{
    return level == Level::users ? Level::keys : Level::values;
}

template <Level At, class Tree, class Texts>
cf::com_ptr<ICfMapStringToVariant> build_level(const Tree& tree, const Texts& texts)
{
    OrderedMapBuilder building(tree.size());
    if constexpr (At == Level::values) {
        for (const auto& text : tree) {
            CCfString name = texts.name(text);
            cf::unique_variant entry;
            entry->vt = CF_VT_STRING;
            entry->v.str = texts.value(text, name);
            if (entry->v.str == nullptr) throw std::bad_alloc();
            building.append(std::move(name), *entry.get());
        }
    } else {
        for (const auto& [name, inner] : tree)
            building.append_object(texts.name(name), build_level<below(At)>(inner, texts));
    }
    return building.make_object();
}

}  // namespace detail

// Texts for trees of std::u16string: every 16-bit unit in the entry name, inner zeros
// included, so that the units' ordinal order is the framework's order of the names; a value's
// entry holds the text once more, as the component's own export writes it.
struct UnitTexts {
    CCfString name(const std::u16string& text) const;
    CFSTR value(const std::u16string& text, const CCfString& name) const;
};

// The map object of level `Top` (users: a map of users to maps of keys to sets of values;
// keys: a map of keys to sets; values: a set). Every level iterates in the framework's order of
// the entry names that `texts` makes, each name once (ordinal order of the 16-bit units):
// `texts.name(element)` makes an entry name as a CCfString and `texts.value(text, name)` a new
// string for a value's entry (null: out of memory). Throws std::bad_alloc.
template <Level Top = Level::users, class Tree, class Texts>
cf::com_ptr<ICfMapStringToVariant> build(const Tree& tree, const Texts& texts)
{
    return detail::build_level<Top>(tree, texts);
}

}  // namespace VizAru::exchange

#endif  // CF_MAPOBJECT_EXCHANGE_TREE_H

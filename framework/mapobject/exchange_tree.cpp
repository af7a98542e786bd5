/*
 * Reads a variant of nested map objects by calling a visitor for its entries, and supplies the
 * strings and the final variant for trees made by the header's templates. `visit` gets the root
 * map through `map_of`, then `walk` calls itself for each inner map until it reaches the level of
 * values. Failing steps go through `fault`, which asks the visitor whether to go on and otherwise
 * keeps the outcome that `visit` returns.
 */
#include "framework/mapobject/exchange_tree.h"

#include <limits>

namespace VizAru::exchange {

void Visitor::user(cf::unique_string&, const CfVariant&) {}
void Visitor::user_end() {}
void Visitor::key(cf::unique_string&, const CfVariant&) {}
void Visitor::key_end() {}
void Visitor::value(cf::unique_string&, const CfVariant&) {}
bool Visitor::go_on(const Outcome&)
{
    return false;
}

namespace {

// The tree comes from outside code: every step is checked, and whatever a step hands back is
// released on every path.
class Walk {
public:
    explicit Walk(Visitor& visitor) : visitor_(visitor) {}

    // False when the visitor ends the walk at this fault.
    bool fault(Fault fault, Level level, CFRESULT code)
    {
        const Outcome outcome{fault, level, code};
        if (visitor_.go_on(outcome)) return true;
        stopped_ = outcome;
        return false;
    }

    // The map interface of an object that `value` holds (tag 0x19 or 0x35, by reference
    // allowed) into `map`, which stays null when the visitor goes on past a fault.
    bool map_of(const CfVariant& value, Level level, cf::com_ptr<ICfMapStringToVariant>& map)
    {
        const uint16_t type = value.vt & CF_VT_TYPEMASK;
        // The array flag is tested apart from the type, because the masked type of an array of
        // interface pointers would pass as an object and the array would then be called through.
        if ((value.vt & CF_VT_ARRAY) != 0 || (type != CF_VT_UNKNOWN && type != CF_VT_OBJECT))
            return fault(Fault::not_object, level, RESULT_FAIL);
        void* pointer = value.v.unk;
        // By reference, the variant holds the address of a pointer, so the address and the pointer
        // found there are each checked for null.
        if ((value.vt & CF_VT_BYREF) != 0) {
            if (value.v.byref == nullptr) return fault(Fault::no_object, level, RESULT_FAIL);
            pointer = *static_cast<void**>(value.v.byref);
        }
        if (pointer == nullptr) return fault(Fault::no_object, level, RESULT_FAIL);
        const CFRESULT found = static_cast<ICfUnknown*>(pointer)->QueryInterface(&IID_ICfMapStringToVariant, map.put_void());
        // The reset keeps `map` null after a failure, which is how `walk` and `visit` know that
        // there is nothing to descend into.
        if (CF_FAILED(found) || !map) {
            map.reset();
            return fault(Fault::not_map, level, RESULT_FAIL);
        }
        return true;
    }

    bool walk(ICfMapStringToVariant& map, Level level)
    {
        // Preset, so that a failed GetCount that stores nothing, once passed over, reads as an
        // empty map.
        uint32_t count = 0;
        const CFRESULT counted = map.GetCount(&count);
        if (CF_FAILED(counted) && !fault(Fault::count_failed, level, counted)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            // Fresh handles for each entry: they outlive the walk of the inner map and are
            // released at the end of the round or on an early return.
            cf::unique_string name;
            const CFRESULT named = map.GetNameAt(i, name.put());
            if (CF_FAILED(named) && !fault(Fault::name_failed, level, named)) return false;
            cf::unique_variant value;
            const CFRESULT read = map.GetAt(i, value.get());
            if (CF_FAILED(read) && !fault(Fault::value_failed, level, read)) return false;
            if (level == Level::values) {
                visitor_.value(name, *value.get());
                continue;
            }
            if (level == Level::users)
                visitor_.user(name, *value.get());
            else
                visitor_.key(name, *value.get());
            const Level inner_level = level == Level::users ? Level::keys : Level::values;
            cf::com_ptr<ICfMapStringToVariant> inner;
            // A missing inner map is reported at its own level: a user whose value is an integer
            // gives not_object at keys.
            if (!map_of(*value.get(), inner_level, inner)) return false;
            // A null `inner` still leads to the end call below, while a stopped walk returns
            // before it and leaves the user or key without its end.
            if (inner && !walk(*inner, inner_level)) return false;
            if (level == Level::users)
                visitor_.user_end();
            else
                visitor_.key_end();
        }
        return true;
    }

    Outcome stopped() const { return stopped_; }

private:
    Visitor& visitor_;
    Outcome stopped_;
};

}  // namespace

Outcome visit(const CfVariant& tree, Visitor& visitor, Level top)
{
    Walk walk(visitor);
    cf::com_ptr<ICfMapStringToVariant> root;
    if (!walk.map_of(tree, top, root)) return walk.stopped();
    if (root && !walk.walk(*root, top)) return walk.stopped();
    // Faults that the visitor passed over do not show here: a walk that reached its end answers
    // Fault::none.
    return {};
}

CCfString UnitTexts::name(const std::u16string& text) const
{
    // The length is passed explicitly, which keeps inner zeros, but as an int32_t, so a longer
    // text must be refused before the cast.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
    CFSTR made = nullptr;
    if (CF_FAILED(CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), &made)) || made == nullptr)
        throw std::bad_alloc();
    return CCfString::adopt(made);
}

CFSTR UnitTexts::value(const std::u16string&, const CCfString& name) const
{
    // The name was made from the same text, so it is the source here; a null result is turned into
    // std::bad_alloc by `build_level`.
    return CfCopyString(name.handle());
}

// `out` is initialised without being cleared first, so it must not hold anything that still needs
// releasing.
void hand_out(cf::com_ptr<ICfMapStringToVariant> object, CfVariant* out)
{
    (void)CfVariantInit(out);
    out->vt = CF_VT_UNKNOWN;
    out->v.unk = static_cast<ICfUnknown*>(object.detach());
}

}  // namespace VizAru::exchange

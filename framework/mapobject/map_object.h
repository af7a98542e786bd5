// The read-only, name-ordered, reference-counted map object behind ICfMapStringToVariant and
// ICfArrayVariant, in which profiles travel to data sources and to callers. Data-source
// plug-ins link the same class for their answers.
#ifndef CF_MAPOBJECT_MAP_OBJECT_H
#define CF_MAPOBJECT_MAP_OBJECT_H

#include <atomic>
#include <map>
#include <vector>

#include "cf/cf_handles.hpp"
#include "cf/cf_interfaces.h"
#include "framework/cxx/atomic_ref_count.h"
#include "framework/cxx/cf_string.h"
#include "framework/cxx/implements.h"

namespace VizAru {

// The building map: entries put in any order, names ordered by the framework's own comparison,
// each holding a variant that the building map owns. The map object it makes is its nested
// CCfStringToVariantEnum (the framework's names for the two).
class CCfMapStringToVariant {
public:
    class CCfStringToVariantEnum;

    CCfMapStringToVariant() = default;
    CCfMapStringToVariant(const CCfMapStringToVariant&) = delete;
    CCfMapStringToVariant& operator=(const CCfMapStringToVariant&) = delete;
    ~CCfMapStringToVariant();

    // Puts a copy of `value` under `name`; a name the framework calls equal to one already
    // there replaces that entry's value.
    void put(const CCfString& name, const CfVariant& value);
    // Puts a map object under `name` as a variant of tag 0x19 (one reference for the entry).
    void put_object(const CCfString& name, ICfMapStringToVariant* object);
    std::size_t size() const noexcept { return entries_.size(); }

    // A new map object with one reference for the caller.
    cf::com_ptr<ICfMapStringToVariant> make_object() const;

private:
    std::map<CCfString, CfVariant, FrameworkLess> entries_;
};

// Builds a map object from entries that come already in the framework's order of their names,
// each name different from the one before: the object that a building map holding them would
// make, without the sorted map, its copies and its comparisons.
class OrderedMapBuilder {
public:
    explicit OrderedMapBuilder(std::size_t count);
    OrderedMapBuilder(const OrderedMapBuilder&) = delete;
    OrderedMapBuilder& operator=(const OrderedMapBuilder&) = delete;
    ~OrderedMapBuilder();

    // Appends `name` with the content of `value`, which is left empty: the entry owns it.
    void append(CCfString name, CfVariant& value);
    // Appends `name` holding the map object as a variant of tag 0x19, taking the reference.
    void append_object(CCfString name, cf::com_ptr<ICfMapStringToVariant> object);

    // A new map object with one reference for the caller; the builder ends empty.
    cf::com_ptr<ICfMapStringToVariant> make_object();

private:
    struct Entry {
        CCfString name;
        CfVariant value;
    };
    friend class CCfMapStringToVariant::CCfStringToVariantEnum;
    std::vector<Entry> entries_;
};

// The map object: immutable after construction, its entries in the framework's name order. One
// table serves the three interfaces; the counter follows the entries, as the object's layout is
// given.
class CCfMapStringToVariant::CCfStringToVariantEnum final
    : public cf::implements<CCfMapStringToVariant::CCfStringToVariantEnum, cf::counter_in_class, ICfMapStringToVariant> {
public:
    // Count 0; the creator takes the first reference at once.
    static CCfStringToVariantEnum* create(const CCfMapStringToVariant& source);

    CFRESULT CF_CALL GetCount(uint32_t* count) noexcept override;
    CFRESULT CF_CALL GetAt(uint32_t index, CfVariant* value) noexcept override;
    CFRESULT CF_CALL GetAtRef(uint32_t index, CfVariant** value) noexcept override;
    CFRESULT CF_CALL Contains(CFSTR name, bool* found) noexcept override;
    CFRESULT CF_CALL GetNameAt(uint32_t index, CFSTR* name) noexcept override;
    CFRESULT CF_CALL Lookup(CFSTR name, CfVariant* value) noexcept override;
    // Slot 9: clears every entry; frees the object when bit 0 of `flags` is set.
    virtual void CF_CALL Destroy(uint32_t flags) noexcept;

    // Tested in this order; one pointer answers all three.
    static constexpr cf::interface_row interface_table[] = {row<ICfMapStringToVariant>(IID_ICfUnknown),
                                                            row<ICfMapStringToVariant>(IID_ICfMapStringToVariant),
                                                            row<ICfMapStringToVariant>(IID_ICfArrayVariant)};

private:
    friend class OrderedMapBuilder;
    friend struct cf::access;
    struct Entry {
        CCfString name;
        CfVariant value;
    };
    CCfStringToVariantEnum() = default;
    ~CCfStringToVariantEnum();
    // Index of the entry whose name equals `name`, or the entry count.
    std::size_t find(CFSTR name) const;
    static CFRESULT copy_out(const CfVariant& stored, CfVariant* out) noexcept;

    std::vector<Entry> entries_;
    cf::CCfAtomicRefCount references_;
};

}  // namespace VizAru

#endif  // CF_MAPOBJECT_MAP_OBJECT_H

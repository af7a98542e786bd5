// The read-only, name-ordered, reference-counted map object behind ICfMapStringToVariant and
// ICfArrayVariant, in which profiles travel to data sources and to callers. Data-source
// plug-ins link the same class for their answers.
#ifndef USERPROFILE_MAP_OBJECT_H
#define USERPROFILE_MAP_OBJECT_H

#include <atomic>
#include <map>
#include <vector>

#include "cf/cf_handles.hpp"
#include "cf/cf_interfaces.h"
#include "framework/cxx/atomic_ref_count.h"
#include "framework/cxx/cf_string.h"

// The name-ordered building map: names ordered by the framework's own comparison, each holding
// a variant that the map owns. A map object is made from it.
class CCfMapStringToVariant {
public:
    class CCfStringToVariantEnum;

    CCfMapStringToVariant() = default;
    CCfMapStringToVariant(const CCfMapStringToVariant&) = delete;
    CCfMapStringToVariant& operator=(const CCfMapStringToVariant&) = delete;
    ~CCfMapStringToVariant();

    // Puts a copy of `value` under `name`; a name the framework calls equal to one already
    // there replaces that entry's value.
    void put(const VizAru::CCfString& name, const CfVariant& value);
    // Puts a map object under `name` as a variant of tag 0x19 (one reference for the entry).
    void put_object(const VizAru::CCfString& name, ICfMapStringToVariant* object);
    std::size_t size() const noexcept { return entries_.size(); }

    // A new map object with one reference for the caller.
    cf::com_ptr<ICfMapStringToVariant> make_object() const;

private:
    friend class CCfStringToVariantEnum;
    std::map<VizAru::CCfString, CfVariant, VizAru::FrameworkLess> entries_;
};

// Builds a map object from entries that come already in the framework's order of their names,
// each name different from the one before: the object that a building map holding them would
// make, without the building map, its copies and its comparisons.
class CCfOrderedMapBuilder {
public:
    explicit CCfOrderedMapBuilder(std::size_t count);
    CCfOrderedMapBuilder(const CCfOrderedMapBuilder&) = delete;
    CCfOrderedMapBuilder& operator=(const CCfOrderedMapBuilder&) = delete;
    ~CCfOrderedMapBuilder();

    // Appends `name` with the content of `value`, which is left empty: the entry owns it.
    void append(VizAru::CCfString name, CfVariant& value);
    // Appends `name` holding the map object as a variant of tag 0x19, taking the reference.
    void append_object(VizAru::CCfString name, cf::com_ptr<ICfMapStringToVariant> object);

    // A new map object with one reference for the caller; the builder ends empty.
    cf::com_ptr<ICfMapStringToVariant> make_object();

private:
    struct Entry {
        VizAru::CCfString name;
        CfVariant value;
    };
    friend class CCfMapStringToVariant::CCfStringToVariantEnum;
    std::vector<Entry> entries_;
};

class CCfMapStringToVariant::CCfStringToVariantEnum final : public ICfMapStringToVariant {
public:
    // Count 0; the creator takes the first reference at once.
    static CCfStringToVariantEnum* create(const CCfMapStringToVariant& source);

    uint32_t CF_CALL AddRef() noexcept override;
    uint32_t CF_CALL Release() noexcept override;
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override;
    CFRESULT CF_CALL GetCount(uint32_t* count) noexcept override;
    CFRESULT CF_CALL GetAt(uint32_t index, CfVariant* value) noexcept override;
    CFRESULT CF_CALL GetAtRef(uint32_t index, CfVariant** value) noexcept override;
    CFRESULT CF_CALL Contains(CFSTR name, bool* found) noexcept override;
    CFRESULT CF_CALL GetNameAt(uint32_t index, CFSTR* name) noexcept override;
    CFRESULT CF_CALL Lookup(CFSTR name, CfVariant* value) noexcept override;
    // Slot 9: clears every entry; frees the object when bit 0 of `flags` is set.
    virtual void CF_CALL Destroy(uint32_t flags) noexcept;

    uint32_t reference_count() const noexcept { return references_.count(); }

private:
    friend class CCfOrderedMapBuilder;
    struct Entry {
        VizAru::CCfString name;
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

#endif  // USERPROFILE_MAP_OBJECT_H

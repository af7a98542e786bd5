/*
 * Collects named variants and turns them into the read-only map object that answers by index and
 * by name. Entries arrive either through the sorting map, whose `make_object` copies them and
 * leaves the map usable, or through the ordered builder, whose `make_object` moves them out. Both
 * paths end in a vector sorted by name, on which `find` relies for its binary search. Variants are
 * cleared by hand, so each move between owners has to leave exactly one of them holding the
 * content.
 */
#include "framework/mapobject/map_object.h"

#include <new>

namespace VizAru {

CCfMapStringToVariant::~CCfMapStringToVariant()
{
    for (auto& entry : entries_) (void)CfVariantClear(&entry.second);
}

void CCfMapStringToVariant::put(const CCfString& name, const CfVariant& value)
{
    // The copy is made before the map is touched: if memory runs out here or at the insertion, the
    // entries stay as they were and the handle clears the copy.
    cf::unique_variant copy;
    const CFRESULT copied = CfVariantCopy(copy.get(), &value);
    if (copied == RESULT_OUT_OF_MEMORY) throw std::bad_alloc();
    auto found = entries_.lower_bound(name);
    // lower_bound gives the first name not less than `name`; if `name` is not less than it either,
    // the two are equal. With "b" and "d" stored, "c" lands on "d" and is inserted before it,
    // while "d" lands on itself and only its value changes, the entry keeping the name it has.
    if (found == entries_.end() || framework_less(name, found->first)) {
        CfVariant empty;
        (void)CfVariantInit(&empty);
        found = entries_.emplace_hint(found, name, empty);
    }
    (void)CfVariantClear(&found->second);
    found->second = copy.detach();
}

void CCfMapStringToVariant::put_object(const CCfString& name, ICfMapStringToVariant* object)
{
    CfVariant value;
    (void)CfVariantInit(&value);
    // This variant only borrows the caller's reference, so it is not cleared here.
    value.vt = CF_VT_UNKNOWN;
    value.v.unk = static_cast<ICfUnknown*>(object);
    put(name, value);  // the copy takes the entry's reference
}

cf::com_ptr<ICfMapStringToVariant> CCfMapStringToVariant::make_object() const
{
    // `create` returns the object with count 0, and the com_ptr takes the first reference.
    return cf::com_ptr<ICfMapStringToVariant>(CCfMapStringToVariant::CCfStringToVariantEnum::create(*this));
}

CCfMapStringToVariant::CCfStringToVariantEnum* CCfMapStringToVariant::CCfStringToVariantEnum::create(const CCfMapStringToVariant& source)
{
    auto* object = new CCfMapStringToVariant::CCfStringToVariantEnum();
    try {
        // With the room reserved, the push_back below cannot throw and lose a variant that was
        // copied but not yet stored.
        object->entries_.reserve(source.entries_.size());
        for (const auto& [name, value] : source.entries_) {
            Entry entry{name, {}};
            (void)CfVariantInit(&entry.value);
            if (CfVariantCopy(&entry.value, &value) == RESULT_OUT_OF_MEMORY) throw std::bad_alloc();
            object->entries_.push_back(std::move(entry));
        }
    } catch (...) {
        // No reference exists yet, so Release cannot free the object; Destroy with bit 0 clears
        // the entries copied so far and deletes it.
        object->Destroy(1);
        throw;
    }
    return object;
}

OrderedMapBuilder::OrderedMapBuilder(std::size_t count)
{
    entries_.reserve(count);
}

OrderedMapBuilder::~OrderedMapBuilder()
{
    for (auto& entry : entries_) (void)CfVariantClear(&entry.value);
}

// The order of names is not checked, yet `find` depends on it. Appending "b" and then "a" would
// hide "a": the search tests index 1, moves down to index 0, finds "b" there and answers not
// found.
void OrderedMapBuilder::append(CCfString name, CfVariant& value)
{
    // `held` owns the content while the vector may grow, so a throwing push_back still clears it;
    // it lets go only once the entry is stored.
    cf::unique_variant held;
    *held.get() = value;
    (void)CfVariantInit(&value);
    entries_.push_back(Entry{std::move(name), *held.get()});
    (void)held.detach();
}

void OrderedMapBuilder::append_object(CCfString name, cf::com_ptr<ICfMapStringToVariant> object)
{
    CfVariant value;
    (void)CfVariantInit(&value);
    value.vt = CF_VT_UNKNOWN;
    value.v.unk = static_cast<ICfUnknown*>(object.detach());
    append(std::move(name), value);
}

cf::com_ptr<ICfMapStringToVariant> OrderedMapBuilder::make_object()
{
    auto* object = new CCfMapStringToVariant::CCfStringToVariantEnum();
    // Takes the first reference at once, so a throwing reserve frees the new object while the
    // builder still owns its entries.
    cf::com_ptr<ICfMapStringToVariant> made(object);
    object->entries_.reserve(entries_.size());
    // Moving an entry cannot fail once the room is there: the object takes each name and value.
    for (auto& entry : entries_) {
        // For a moment both entries hold the same variant bits; the initialisation that follows
        // drops the builder's side without releasing anything.
        object->entries_.push_back(CCfMapStringToVariant::CCfStringToVariantEnum::Entry{std::move(entry.name), entry.value});
        (void)CfVariantInit(&entry.value);
    }
    entries_.clear();
    return made;
}

CCfMapStringToVariant::CCfStringToVariantEnum::~CCfStringToVariantEnum()
{
    for (auto& entry : entries_) (void)CfVariantClear(&entry.value);
}

// Emptying the vector before the delete leaves the destructor nothing to clear, so no variant is
// released twice; without bit 0 the object lives on with a count of 0.
void CCfMapStringToVariant::CCfStringToVariantEnum::Destroy(uint32_t flags) noexcept
{
    for (auto& entry : entries_) (void)CfVariantClear(&entry.value);
    entries_.clear();
    entries_.shrink_to_fit();
    if ((flags & 1u) != 0) delete this;
}

CFRESULT CCfMapStringToVariant::CCfStringToVariantEnum::GetCount(uint32_t* count) noexcept
{
    if (count == nullptr) return RESULT_FAIL;
    *count = static_cast<uint32_t>(entries_.size());
    return RESULT_OK;
}

CFRESULT CCfMapStringToVariant::CCfStringToVariantEnum::copy_out(const CfVariant& stored, CfVariant* out) noexcept
{
    CfVariant copy;
    (void)CfVariantInit(&copy);
    // Copying first means that a failed copy leaves the caller's variant as it was.
    const CFRESULT copied = CfVariantCopy(&copy, &stored);
    if (CF_FAILED(copied)) return copied;
    // A caller's variant that cannot be cleared keeps its content, and the caller is told.
    const CFRESULT cleared = CfVariantClear(out);
    if (CF_FAILED(cleared)) {
        (void)CfVariantClear(&copy);
        return cleared;
    }
    *out = copy;
    return RESULT_OK;
}

CFRESULT CCfMapStringToVariant::CCfStringToVariantEnum::GetAt(uint32_t index, CfVariant* value) noexcept
{
    if (value == nullptr || index >= entries_.size()) return RESULT_FAIL;
    return copy_out(entries_[index].value, value);
}

// Hands out the address of the stored variant itself, with no copy and no reference: it is good
// only while the object and its entries live, and its content stays the object's.
CFRESULT CCfMapStringToVariant::CCfStringToVariantEnum::GetAtRef(uint32_t index, CfVariant** value) noexcept
{
    if (value == nullptr || index >= entries_.size()) return RESULT_FAIL;
    *value = &entries_[index].value;
    return RESULT_OK;
}

std::size_t CCfMapStringToVariant::CCfStringToVariantEnum::find(CFSTR name) const
{
    // Binary search by the framework's comparison, the entry's name first, result preset to 1.
    std::size_t low = 0;
    std::size_t high = entries_.size();
    // Narrows to the first name not less than `name`. Among "a", "c", "e", looking for "c" tests
    // index 1, then 0, and ends at 1; looking for "d" tests 1, then 2, ends at 2, finds "e" there
    // and answers 3, the entry count.
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        int32_t order = 1;
        (void)CfCompareString(entries_[mid].name.handle(), name, &order);
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == entries_.size()) return low;
    int32_t order = 1;
    (void)CfCompareString(entries_[low].name.handle(), name, &order);
    return order == 0 ? low : entries_.size();
}

CFRESULT CCfMapStringToVariant::CCfStringToVariantEnum::Contains(CFSTR name, bool* found) noexcept
{
    // An absent name is a success with false here, whereas Lookup answers it with RESULT_FAIL and
    // leaves its output untouched.
    if (name == nullptr || found == nullptr) return RESULT_FAIL;
    *found = find(name) != entries_.size();
    return RESULT_OK;
}

CFRESULT CCfMapStringToVariant::CCfStringToVariantEnum::GetNameAt(uint32_t index, CFSTR* name) noexcept
{
    if (name == nullptr || index >= entries_.size()) return RESULT_FAIL;
    const CCfString& stored = entries_[index].name;
    // A name without a record or handle goes out as a newly created empty text, so a successful
    // call hands over a string that is not null.
    CFSTR out = stored.has_record() && stored.handle() != nullptr ? CfCopyString(stored.handle())
                                                                 : CfCreateString(CCfString::empty_text());
    if (out == nullptr) return RESULT_OUT_OF_MEMORY;
    *name = out;
    return RESULT_OK;
}

CFRESULT CCfMapStringToVariant::CCfStringToVariantEnum::Lookup(CFSTR name, CfVariant* value) noexcept
{
    if (name == nullptr || value == nullptr) return RESULT_FAIL;
    const std::size_t index = find(name);
    if (index == entries_.size()) return RESULT_FAIL;
    return copy_out(entries_[index].value, value);
}

}  // namespace VizAru

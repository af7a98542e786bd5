// The values of one key: a set of exact texts in ordinal order. Keys hold one or two values as
// a rule, and a store holds millions of values, so the set takes 16 bytes: up to two values in
// place, more in one sorted array on the heap. Each value is a compact holder (the framework
// string alone, no record), so that a stored value costs its string's block and its share of
// the key's map node, nothing more.
#ifndef USERPROFILE_VALUE_SET_H
#define USERPROFILE_VALUE_SET_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "framework/cxx/cf_string.h"

namespace VizAru {

class ValueSet {
public:
    using const_iterator = const CCfString*;

    ValueSet() noexcept { new (bytes_) Place(); }
    ValueSet(const ValueSet& other) : ValueSet() { assign(other.begin(), other.end()); }
    ValueSet(ValueSet&& other) noexcept : ValueSet() { swap(other); }
    ValueSet& operator=(const ValueSet& other)
    {
        if (this != &other) {
            ValueSet copy(other);
            swap(copy);
        }
        return *this;
    }
    ValueSet& operator=(ValueSet&& other) noexcept
    {
        if (this != &other) {
            ValueSet taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    ~ValueSet() { clear(); }

    const_iterator begin() const noexcept { return on_heap() ? heap().data : place().values; }
    const_iterator end() const noexcept { return begin() + size(); }
    std::size_t size() const noexcept
    {
        if (on_heap()) return heap().size;
        return place().values[0].has_record() ? (place().values[1].has_record() ? 2 : 1) : 0;
    }
    bool empty() const noexcept { return size() == 0; }

    const_iterator find(const CCfString& value) const noexcept
    {
        const auto at = lower_bound(value);
        return at != end() && !ordinal_less(value, *at) ? at : end();
    }
    const_iterator find(const OrdinalText& value) const noexcept
    {
        const auto at = std::lower_bound(begin(), end(), value, OrdinalLess{});
        return at != end() && !OrdinalLess{}(value, *at) ? at : end();
    }
    std::size_t count(const CCfString& value) const noexcept { return find(value) != end() ? 1 : 0; }

    // Adds the value unless an equal one is there; the stored value then stays as it was.
    bool insert(const CCfString& value)
    {
        const auto at = lower_bound(value);
        if (at != end() && !ordinal_less(value, *at)) return false;
        const std::size_t index = static_cast<std::size_t>(at - begin());
        if (!on_heap() && size() < 2 && value.has_record()) {
            // The common case, a key's first or second value, without an array in between.
            CCfString made = stored(value);
            Place& here = place();
            if (index == 0 && here.values[0].has_record()) here.values[1] = std::move(here.values[0]);
            here.values[index] = std::move(made);
            return true;
        }
        std::vector<CCfString> next(begin(), end());
        next.insert(next.begin() + static_cast<std::ptrdiff_t>(index), stored(value));
        take(std::move(next));
        return true;
    }
    // Adds each of `values` that no equal one precedes, in the array or the set; the stored
    // values stay as they were. `added` gets those values in the array's order. One sort and
    // one merge: adding n values one by one would move the array n times.
    void insert(const std::vector<CCfString>& values, std::vector<const CCfString*>& added)
    {
        added.clear();
        if (values.size() <= kOneByOne) {
            for (const CCfString& value : values)
                if (insert(value)) added.push_back(&value);
            return;
        }
        std::vector<const CCfString*> fresh;
        fresh.reserve(values.size());
        for (const CCfString& value : values) fresh.push_back(&value);
        // Stable, so that of equal values the array's first one is kept.
        std::stable_sort(fresh.begin(), fresh.end(),
                         [](const CCfString* a, const CCfString* b) { return ordinal_less(*a, *b); });
        fresh.erase(std::unique(fresh.begin(), fresh.end(),
                                [](const CCfString* a, const CCfString* b) { return ordinal_equal(*a, *b); }),
                    fresh.end());
        fresh.erase(std::remove_if(fresh.begin(), fresh.end(),
                                   [this](const CCfString* value) { return find(*value) != end(); }),
                    fresh.end());
        if (fresh.empty()) return;

        merge(fresh);
        // The array's order: the pointers point into one array.
        std::sort(fresh.begin(), fresh.end(), std::less<const CCfString*>{});
        added.swap(fresh);
    }
    // `fresh`: values in ordinal order, no two equal. Each goes in, in place of an equal stored
    // value where there is one; one pass over the array.
    void merge(const std::vector<const CCfString*>& fresh)
    {
        if (fresh.empty()) return;
        std::vector<CCfString> merged;
        merged.reserve(size() + fresh.size());
        auto stored_at = begin();
        for (const CCfString* value : fresh) {
            for (; stored_at != end() && ordinal_less(*stored_at, *value); ++stored_at) merged.push_back(*stored_at);
            if (stored_at != end() && !ordinal_less(*value, *stored_at)) ++stored_at;
            merged.push_back(stored(*value));
        }
        merged.insert(merged.end(), stored_at, end());
        take(std::move(merged));
    }
    template <class Predicate>
    void erase_if(Predicate predicate)
    {
        std::vector<CCfString> kept;
        kept.reserve(size());
        for (const CCfString& value : *this)
            if (!predicate(value)) kept.push_back(value);
        if (kept.size() != size()) take(std::move(kept));
    }
    template <class Value>
    std::size_t erase(const Value& value)
    {
        const auto at = find(value);
        if (at == end()) return 0;
        std::vector<CCfString> kept;
        kept.reserve(size() - 1);
        for (auto i = begin(); i != end(); ++i)
            if (i != at) kept.push_back(*i);
        take(std::move(kept));
        return 1;
    }
    void clear() noexcept
    {
        if (on_heap()) {
            Heap held = heap();
            for (std::uint32_t i = 0; i < held.size; ++i) held.data[i].~CCfString();
            ::operator delete(held.data);
            new (bytes_) Place();
            return;
        }
        place().values[0].release();
        place().values[1].release();
    }
    // The bytes are a pointer and two counts or two holders, each of which stays valid wherever
    // its bytes are (a holder is one word naming a heap block), so a swap exchanges the bytes.
    void swap(ValueSet& other) noexcept
    {
        unsigned char kept[sizeof(bytes_)];
        std::memcpy(kept, bytes_, sizeof(bytes_));
        std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
        std::memcpy(other.bytes_, kept, sizeof(bytes_));
    }

private:
    struct Place {
        CCfString values[2];
    };
    // On the heap: the array's address with bit 1 set (a holder's word never has it, see
    // CCfString::kCompact) and its size.
    struct Heap {
        CCfString* data;
        std::uint32_t size;
        std::uint32_t spare;  // the array holds exactly `size`
    };
    static_assert(sizeof(CCfString) == sizeof(std::uintptr_t), "a holder is one word");
    static_assert(sizeof(Place) == 16 && sizeof(Heap) == 16, "the set is two words");
    static constexpr std::uintptr_t kOnHeap = 2;

    bool on_heap() const noexcept
    {
        std::uintptr_t first = 0;
        std::memcpy(&first, bytes_, sizeof(first));
        return (first & kOnHeap) != 0;
    }
    const Place& place() const noexcept { return *std::launder(reinterpret_cast<const Place*>(bytes_)); }
    Place& place() noexcept { return *std::launder(reinterpret_cast<Place*>(bytes_)); }
    Heap heap() const noexcept
    {
        Heap held{};
        std::memcpy(&held, bytes_, sizeof(held));
        held.data = reinterpret_cast<CCfString*>(reinterpret_cast<std::uintptr_t>(held.data) & ~kOnHeap);
        return held;
    }

    // What the set keeps of a value: a compact holder of its string; an empty holder (a value
    // that came without a string) as it is.
    static CCfString stored(const CCfString& value) { return value.compact(); }
    void assign(const_iterator first, const_iterator last)
    {
        std::vector<CCfString> copied;
        copied.reserve(static_cast<std::size_t>(last - first));
        for (; first != last; ++first) copied.push_back(stored(*first));
        take(std::move(copied));
    }
    // Becomes `values` (in order, no two equal, each compact). Strong guarantee: the heap array
    // is had before anything changes. In place an empty holder would read as no value, so a set
    // holding one lives on the heap whatever its size.
    void take(std::vector<CCfString>&& values)
    {
        const bool all_held = std::all_of(values.begin(), values.end(), [](const CCfString& v) { return v.has_record(); });
        if (values.size() <= 2 && all_held) {
            clear();
            for (std::size_t i = 0; i < values.size(); ++i) place().values[i] = std::move(values[i]);
            return;
        }
        const auto count = static_cast<std::uint32_t>(values.size());
        auto* data = static_cast<CCfString*>(::operator new(sizeof(CCfString) * count));
        for (std::uint32_t i = 0; i < count; ++i) new (data + i) CCfString(std::move(values[i]));
        clear();
        place().~Place();
        const Heap held{reinterpret_cast<CCfString*>(reinterpret_cast<std::uintptr_t>(data) | kOnHeap), count, 0};
        std::memcpy(bytes_, &held, sizeof(held));
    }
    const_iterator lower_bound(const CCfString& value) const noexcept
    {
        return std::lower_bound(begin(), end(), value, OrdinalLess{});
    }
    // Below this many values a sort costs more than the moves it saves.
    static constexpr std::size_t kOneByOne = 8;
    alignas(std::uintptr_t) unsigned char bytes_[16];
};

}  // namespace VizAru

#endif  // USERPROFILE_VALUE_SET_H

// The values of one key: a set of exact texts in ordinal order. Keys hold one or two values as
// a rule, so the set is one sorted array rather than a tree of nodes, which keeps memory per
// stored value small.
#ifndef USERPROFILE_VALUE_SET_H
#define USERPROFILE_VALUE_SET_H

#include <algorithm>
#include <functional>
#include <vector>

#include "framework/cxx/cf_string.h"

namespace VizAru {

class ValueSet {
public:
    using const_iterator = std::vector<CCfString>::const_iterator;

    const_iterator begin() const noexcept { return values_.begin(); }
    const_iterator end() const noexcept { return values_.end(); }
    std::size_t size() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }

    const_iterator find(const CCfString& value) const noexcept
    {
        const auto at = lower_bound(value);
        return at != values_.end() && !ordinal_less(value, *at) ? at : values_.end();
    }
    const_iterator find(const OrdinalText& value) const noexcept
    {
        const auto at = std::lower_bound(values_.begin(), values_.end(), value, OrdinalLess{});
        return at != values_.end() && !OrdinalLess{}(value, *at) ? at : values_.end();
    }
    std::size_t count(const CCfString& value) const noexcept { return find(value) != end() ? 1 : 0; }

    // Adds the value unless an equal one is there; the stored value then stays as it was.
    bool insert(const CCfString& value)
    {
        const auto at = lower_bound(value);
        if (at != values_.end() && !ordinal_less(value, *at)) return false;
        values_.insert(at, value);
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
                                   [this](const CCfString* value) { return find(*value) != values_.end(); }),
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
        merged.reserve(values_.size() + fresh.size());
        auto stored = values_.begin();
        for (const CCfString* value : fresh) {
            for (; stored != values_.end() && ordinal_less(*stored, *value); ++stored) merged.push_back(*stored);
            if (stored != values_.end() && !ordinal_less(*value, *stored)) ++stored;
            merged.push_back(*value);
        }
        merged.insert(merged.end(), stored, values_.end());
        values_.swap(merged);
    }
    template <class Predicate>
    void erase_if(Predicate predicate)
    {
        values_.erase(std::remove_if(values_.begin(), values_.end(), predicate), values_.end());
    }
    template <class Value>
    std::size_t erase(const Value& value)
    {
        const auto at = find(value);
        if (at == values_.end()) return 0;
        values_.erase(at);
        return 1;
    }
    void clear() noexcept { values_.clear(); }
    void swap(ValueSet& other) noexcept { values_.swap(other.values_); }

private:
    std::vector<CCfString>::const_iterator lower_bound(const CCfString& value) const noexcept
    {
        return std::lower_bound(values_.begin(), values_.end(), value, OrdinalLess{});
    }
    // Below this many values a sort costs more than the moves it saves.
    static constexpr std::size_t kOneByOne = 8;
    std::vector<CCfString> values_;
};

}  // namespace VizAru

#endif  // USERPROFILE_VALUE_SET_H

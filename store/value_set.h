// The values of one key: a set of exact texts in ordinal order. Keys hold one or two values as
// a rule, so the set is one sorted array rather than a tree of nodes, which keeps memory per
// stored value small.
#ifndef USERPROFILE_VALUE_SET_H
#define USERPROFILE_VALUE_SET_H

#include <algorithm>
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
    std::vector<CCfString> values_;
};

}  // namespace VizAru

#endif  // USERPROFILE_VALUE_SET_H

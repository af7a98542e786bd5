// A context loaded from a data source that hands over its rows: each name and value goes into the
// store's maps as it comes, with no tree of map objects built and walked between.
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exchange/profile_exchange.h"

namespace VizAru {
namespace {

// A new holder of exactly `length` units.
CCfString made_of(const CfChar* units, uint32_t length)
{
    if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("a handed-over text is too long for a string");
    CFSTR made = nullptr;
    const CFRESULT created = CfCreateCFSTRfromWCHAR(units, static_cast<int32_t>(length), &made);
    if (created == RESULT_OUT_OF_MEMORY) throw std::bad_alloc();
    if (CF_FAILED(created) || made == nullptr) throw std::runtime_error("a handed-over text could not be made a string");
    return CCfString::adopt(made);
}

bool holds(const CCfString& held, const CfChar* units, uint32_t length) noexcept
{
    return held.length() == length && std::char_traits<CfChar>::compare(held.text(), units, length) == 0;
}

// Finds the entry of `name` or makes it. Data sources hand over names in an order near to the
// maps' own, so a name after the last goes in at the end without a search.
template <class Map>
typename Map::iterator entry_of(Map& map, CCfString&& name)
{
    if (map.empty() || ordinal_less(std::prev(map.end())->first, name))
        return map.emplace_hint(map.end(), std::move(name), typename Map::mapped_type{});
    return map.try_emplace(std::move(name)).first;
}

// The component's sink. Every slot is its own boundary: what it throws is kept, answered as a
// failure that stops the data source, and thrown again by load_rows once the data source has
// answered. After a slot failed or was called out of shape every slot answers a failure.
class RowImport final : public IUserProfileRowSink {
public:
    CFRESULT CF_CALL User(const CfChar* name, uint32_t length) noexcept override
    {
        return step(true, name, length, [&](const CfChar* units) { enter_user(units, length); });
    }
    CFRESULT CF_CALL Key(const CfChar* name, uint32_t length) noexcept override
    {
        return step(in_user_, name, length, [&](const CfChar* units) { enter_key(units, length); });
    }
    CFRESULT CF_CALL Value(const CfChar* text, uint32_t length) noexcept override
    {
        return step(in_key_, text, length, [&](const CfChar* units) { add_value(units, length); });
    }

    // What is still held back goes in; called once the data source answered success.
    void finish() { flush_values(); }
    bool refused() const noexcept { return refused_; }
    const std::exception_ptr& failure() const noexcept { return failure_; }

    UserMap users;
    NamePool key_names;

private:
    CFRESULT refuse() noexcept
    {
        refused_ = true;
        return RESULT_INVALID_ARG;
    }
    template <class Step>
    CFRESULT step(bool in_shape, const CfChar* units, uint32_t length, Step&& run) noexcept
    {
        if (failure_ || refused_) return RESULT_FAIL;
        if (!in_shape) return refuse();
        if (units == nullptr) {
            if (length > 0) return refuse();
            units = CCfString::empty_text();
        }
        return cf::guarded(
            [&] {
                run(units);
                return RESULT_OK;
            },
            [&](const cf::Failure& stopped) {
                failure_ = std::current_exception();
                return stopped.result;
            });
    }

    void enter_user(const CfChar* name, uint32_t length)
    {
        flush_values();
        in_key_ = false;
        if (in_user_ && holds(user_->first, name, length)) return;
        in_user_ = false;
        user_ = entry_of(users, made_of(name, length));
        in_user_ = true;
    }

    // A key name shares the record of an equal name met before in this context.
    void enter_key(const CfChar* units, uint32_t length)
    {
        flush_values();
        if (in_key_ && holds(key_->first, units, length)) return;
        in_key_ = false;
        // The pool looks names up by their zero-terminated text.
        scratch_.assign(units, length);
        CCfString pooled = key_names.find(scratch_.c_str(), length);
        if (!pooled.has_record()) pooled = key_names.keep(made_of(units, length));
        key_ = entry_of(user_->second, std::move(pooled));
        in_key_ = true;
    }

    // Values that come in order go in at once; any other waits for one merge when its key ends,
    // so that a key of many values costs n log n whatever order they come in.
    void add_value(const CfChar* text, uint32_t length)
    {
        CCfString value = made_of(text, length);
        ValueSet& values = key_->second;
        if (held_back_.empty() && (values.empty() || ordinal_less(*std::prev(values.end()), value))) {
            values.insert(value);
            return;
        }
        held_back_.push_back(std::move(value));
    }

    void flush_values()
    {
        if (held_back_.empty()) return;
        key_->second.insert(held_back_, added_);
        held_back_.clear();
        added_.clear();
    }

    std::exception_ptr failure_;
    bool refused_ = false;
    bool in_user_ = false;
    bool in_key_ = false;
    UserMap::iterator user_;
    KeyMap::iterator key_;
    std::u16string scratch_;
    std::vector<CCfString> held_back_;
    std::vector<const CCfString*> added_;
};

}  // namespace

CFRESULT load_rows(IUserProfileRowSource* rows, ProfileContext& context)
{
    if (rows == nullptr || context.name.empty()) return RESULT_INVALID_ARG;
    CFSTR name = CfCopyString(context.name.handle());
    if (name == nullptr) throw std::bad_alloc();
    RowImport import;
    const CFRESULT loaded = rows->LoadRows(name, &import);
    if (import.failure()) std::rethrow_exception(import.failure());
    if (CF_FAILED(loaded)) return loaded;
    if (import.refused()) return RESULT_FAIL;
    import.finish();
    context.users.swap(import.users);
    context.key_names.swap(import.key_names);
    return loaded;
}

CFRESULT load_users(IUserProfileUserSource* source, const CCfString& context_name, const std::vector<CCfString>& users,
                    UserMap& into, NamePool& key_names)
{
    if (source == nullptr || context_name.empty()) return RESULT_INVALID_ARG;
    std::vector<CFSTR> names;
    names.reserve(users.size());
    for (const CCfString& user : users) names.push_back(user.handle());
    CFSTR name = CfCopyString(context_name.handle());
    if (name == nullptr) throw std::bad_alloc();
    RowImport import;
    const CFRESULT loaded = source->LoadUsers(name, names.empty() ? nullptr : names.data(),
                                              static_cast<uint32_t>(names.size()), &import, nullptr);
    if (import.failure()) std::rethrow_exception(import.failure());
    if (CF_FAILED(loaded)) return loaded;
    if (import.refused()) return RESULT_FAIL;
    import.finish();
    into.swap(import.users);
    key_names.swap(import.key_names);
    return loaded;
}

}  // namespace VizAru

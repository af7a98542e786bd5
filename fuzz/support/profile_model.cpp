/*
 * Predicts what every store operation must answer, using nested ordered maps that run from context
 * to user to key to values. Context, user and key names are folded first, while values are
 * compared by their zero-terminated text without folding. The changing operations check their
 * arguments in a fixed order, look the target up and then edit the maps. read, read_all and commit
 * hand out pointers into those maps, so an answer must be used before the model changes again.
 * initialize runs after the component has answered: it compares that answer with the expected one
 * and then replaces or drops the context.
 */
#include "fuzz/support/profile_model.h"

#include <cstdio>
#include <cwctype>

#include "fuzz/support/expect.h"

namespace fuzz {

// An absent name and one that starts with a zero unit both fold to empty text, which the
// operations treat as no name. "Ab" followed by a zero unit and "c" folds to "ab".
Text fold(const TextArg& name)
{
    if (!name.present) return {};
    Text out = up_to_zero(name.units);
    for (char16_t& unit : out) {
        const wint_t lower = std::towlower(unit);
        // A lower-case form beyond 16 bits would be cut to a different character, so such a unit
        // stays as it is.
        if (lower <= 0xFFFF) unit = static_cast<char16_t>(lower);
    }
    return out;
}

void insert_value(ValueSet& values, const Text& value)
{
    // emplace leaves an existing entry alone, so the first whole text stays: after "a\0x", storing
    // "a\0y" changes nothing.
    values.emplace(up_to_zero(value), value);
}

std::string result_name(CFRESULT result)
{
    char text[48];
    std::snprintf(text, sizeof text, "%s (0x%08X)", CfResultName(result), static_cast<unsigned>(result));
    return text;
}

const ContextModel* ProfileModel::find(const TextArg& context) const
{
    const Text folded = fold(context);
    if (folded.empty()) return nullptr;
    const auto found = contexts.find(folded);
    return found != contexts.end() ? &found->second : nullptr;
}

ContextModel* ProfileModel::find(const TextArg& context)
{
    // Casting const away is sound here because this overload runs on a model that is itself not
    // const.
    return const_cast<ContextModel*>(static_cast<const ProfileModel*>(this)->find(context));
}

CFRESULT ProfileModel::add(const TextArg& context, const TextArg& user, const TextArg& key, const ValueMeaning* value)
{
    const Text user_name = fold(user);
    const Text key_name = fold(key);
    // The order of these checks decides which failure is reported when several apply: names first,
    // then the value address, then the context.
    if (user_name.empty() || key_name.empty()) return RESULT_INVALID_ARG;
    if (value == nullptr) return RESULT_NULL_POINTER;
    ContextModel* found = find(context);
    if (found == nullptr) return RESULT_NOT_FOUND;
    switch (value->form) {
    case ValueMeaning::Form::refused:
        return RESULT_INVALID_ARG;
    // Success with nothing stored, and no user or key is created. A missing context has already
    // been reported above.
    case ValueMeaning::Form::not_one_dimension:
    case ValueMeaning::Form::no_storage:
        return RESULT_OK;
    case ValueMeaning::Form::single:
    case ValueMeaning::Form::array:
        // The index operators create the user and the key on first use, which happens only when
        // there is a value to store.
        for (const Text& text : value->values) insert_value(found->users[user_name][key_name], text);
        return RESULT_OK;
    }
    return RESULT_OK;
}

CFRESULT ProfileModel::find_key(const TextArg& context, const TextArg& user, const TextArg& key, ContextModel** found)
{
    *found = find(context);
    // The lookups stop at the first missing level. On failure the output may still point to a
    // context, so callers must go by the result.
    if (*found == nullptr) return RESULT_NOT_FOUND;
    const auto user_entry = (*found)->users.find(fold(user));
    if (user_entry == (*found)->users.end()) return RESULT_NOT_FOUND;
    if (user_entry->second.count(fold(key)) == 0) return RESULT_NOT_FOUND;
    return RESULT_OK;
}

CFRESULT ProfileModel::update(const TextArg& context, const TextArg& user, const TextArg& key, const ValueMeaning* value)
{
    if (fold(user).empty() || fold(key).empty()) return RESULT_INVALID_ARG;
    if (value == nullptr) return RESULT_NULL_POINTER;
    // A refused value has to be caught before remove_key runs, or the key would be lost although
    // the update failed.
    if (value->form == ValueMeaning::Form::refused) {
        ContextModel* found = nullptr;
        const CFRESULT present = find_key(context, user, key, &found);
        return present != RESULT_OK ? present : RESULT_INVALID_ARG;
    }
    // The old values all go before the new ones come. For a form that stores nothing, add returns
    // RESULT_OK and the key stays removed, along with its user if that was the last key.
    const CFRESULT removed = remove_key(context, user, key);
    if (removed != RESULT_OK) return removed;
    return add(context, user, key, value);
}

CFRESULT ProfileModel::remove(const TextArg& context, const TextArg& user, const TextArg& key, const ValueMeaning* value)
{
    const Text user_name = fold(user);
    const Text key_name = fold(key);
    if (user_name.empty() || key_name.empty()) return RESULT_INVALID_ARG;
    if (value == nullptr) return RESULT_NULL_POINTER;
    ContextModel* found = nullptr;
    // Once this succeeds, the index operators below find existing entries and insert nothing.
    CF_RETURN_IF_FAILED(find_key(context, user, key, &found));
    KeySet& keys = found->users[user_name];
    ValueSet& values = keys[key_name];

    switch (value->form) {
    case ValueMeaning::Form::single:
        // One value: a key that loses its last value stays, holding none.
        return values.erase(up_to_zero(value->values.front())) != 0 ? RESULT_OK : RESULT_NOT_FOUND;
    // Reported only after the lookup, so a missing key gives RESULT_NOT_FOUND even for a refused
    // value.
    case ValueMeaning::Form::refused:
        return RESULT_INVALID_ARG;
    case ValueMeaning::Form::array:
    case ValueMeaning::Form::not_one_dimension:
    case ValueMeaning::Form::no_storage:
        break;
    }
    // Texts the key does not hold are passed over without failure. The two forms without values
    // skip this loop but still reach the cleanup, which drops a key that single removals had
    // emptied.
    for (const Text& text : value->values) values.erase(up_to_zero(text));
    // The array form leaves no key without values and no user without keys.
    if (values.empty()) keys.erase(key_name);
    // The key set is a reference into the user's entry, so it must not be used once the user is
    // erased.
    if (keys.empty()) found->users.erase(user_name);
    // This failure comes after the cleanup, so the call can change the model and still report bad
    // input.
    return value->form == ValueMeaning::Form::not_one_dimension ? RESULT_INVALID_ARG : RESULT_OK;
}

CFRESULT ProfileModel::remove_key(const TextArg& context, const TextArg& user, const TextArg& key)
{
    const Text user_name = fold(user);
    const Text key_name = fold(key);
    if (user_name.empty() || key_name.empty()) return RESULT_INVALID_ARG;
    ContextModel* found = nullptr;
    CF_RETURN_IF_FAILED(find_key(context, user, key, &found));
    KeySet& keys = found->users[user_name];
    keys.erase(key_name);
    // A user never outlives its last key here, so a later ReadAll for it gives RESULT_NOT_FOUND.
    if (keys.empty()) found->users.erase(user_name);
    return RESULT_OK;
}

CFRESULT ProfileModel::remove_user(const TextArg& context, const TextArg& user)
{
    const Text user_name = fold(user);
    if (user_name.empty()) return RESULT_INVALID_ARG;
    ContextModel* found = find(context);
    if (found == nullptr) return RESULT_NOT_FOUND;
    return found->users.erase(user_name) != 0 ? RESULT_OK : RESULT_NOT_FOUND;
}

ProfileModel::ReadAnswer ProfileModel::read(const TextArg& context, const TextArg& user, const TextArg& key,
                                            bool has_output) const
{
    const Text user_name = fold(user);
    const Text key_name = fold(key);
    if (user_name.empty() || key_name.empty()) return {RESULT_INVALID_ARG};
    if (!has_output) return {RESULT_NULL_POINTER};
    const ContextModel* found = find(context);
    if (found == nullptr) return {RESULT_NOT_FOUND};
    const auto user_entry = found->users.find(user_name);
    if (user_entry == found->users.end()) return {RESULT_NOT_FOUND};
    const auto key_entry = user_entry->second.find(key_name);
    if (key_entry == user_entry->second.end()) return {RESULT_NOT_FOUND};
    // A key without values answers RESULT_NOT_FOUND with a non-null set, which tells it apart from
    // a missing key, where the pointer is null.
    return {key_entry->second.empty() ? RESULT_NOT_FOUND : RESULT_OK, &key_entry->second};
}

ProfileModel::ReadAllAnswer ProfileModel::read_all(const TextArg& context, const TextArg& user, bool has_output,
                                                   bool output_clears) const
{
    const Text user_name = fold(user);
    if (user_name.empty()) return {RESULT_INVALID_ARG};
    if (!has_output) return {RESULT_NULL_POINTER};
    const ContextModel* found = find(context);
    if (found == nullptr) return {RESULT_NOT_FOUND};
    const auto user_entry = found->users.find(user_name);
    if (user_entry == found->users.end()) return {RESULT_NOT_FOUND};
    // The core library refuses to clear a variant it cannot release as bad input.
    if (!output_clears) return {RESULT_INVALID_ARG};
    // The set may include keys that hold no values, since removing a single value leaves its key.
    return {RESULT_OK, &user_entry->second};
}

ProfileModel::CommitAnswer ProfileModel::commit(const TextArg& context, const fuzz_source::Behaviour& behaviour) const
{
    // This tests the raw units, not the folded name. A name that starts with a zero unit passes
    // here and ends as RESULT_NOT_FOUND below.
    if (!context.present || context.units.empty()) return {RESULT_INVALID_ARG};
    if (!source_initialized) return {RESULT_INVALID_ARG};
    const ContextModel* found = find(context);
    if (found == nullptr) return {RESULT_NOT_FOUND};
    const CFRESULT saved = behaviour.save_throws != fuzz_source::Throw::nothing ? RESULT_FAIL : behaviour.save_result;
    // The context is returned even when saving fails or throws, because Save was called and
    // received its tree.
    return {saved, found};
}

bool ProfileModel::loads(const TextArg& context)
{
    return context.present && !up_to_zero(context.units).empty();
}

void ProfileModel::initialize(const TextArg& context, const fuzz_source::Behaviour& behaviour,
                              const LoadOutcome& outcome, int instance, CFRESULT actual)
{
    const auto answer = [&](CFRESULT expected) {
        if (actual != expected) {
            fail("Initialize(" + shown(context) + ") returned " + result_name(actual) + ", the model expects " +
                 result_name(expected));
        }
    };
    if (!context.present || context.units.empty()) return answer(RESULT_INVALID_ARG);
    if (CF_FAILED(behaviour.creation_result)) {
        // A failed creation also makes later commits fail with RESULT_INVALID_ARG, while the
        // contexts already held stay.
        source_initialized = false;
        return answer(RESULT_FAIL);
    }
    // A throwing start leaves both the flag and the contexts as they were.
    if (behaviour.start_throws != fuzz_source::Throw::nothing) return answer(RESULT_FAIL);
    source_initialized = true;

    // The old context goes before the new one is loaded, whatever the load brings.
    const Text folded = fold(context);
    contexts.erase(folded);
    const Text name = up_to_zero(context.units);
    CFRESULT loaded = RESULT_OK;
    bool may_fail = false;
    if (name.empty()) {
        loaded = RESULT_INVALID_ARG;  // a context without a name is not loaded
    } else if (behaviour.load_throws != fuzz_source::Throw::nothing) {
        loaded = RESULT_FAIL;
    } else {
        loaded = behaviour.load_result;
        // Only a successful load is judged by its shape; a failing load keeps its own result code.
        if (CF_SUCCEEDED(loaded) && outcome.shape == LoadOutcome::Shape::ill_formed) loaded = RESULT_FAIL;
        may_fail = CF_SUCCEEDED(loaded) && outcome.shape == LoadOutcome::Shape::either;
    }
    // With shape `either`, a clean failure is accepted too, and the context erased above stays
    // gone.
    if (may_fail && actual == RESULT_FAIL) return;
    // Only these two results enter a context. RESULT_NO_DATA is reported as RESULT_OK and gives a
    // context without users; any other result is passed on and nothing is entered.
    const bool kept = loaded == RESULT_OK || loaded == RESULT_NO_DATA;
    answer(kept ? RESULT_OK : loaded);
    if (kept) contexts[folded] = ContextModel{name, instance, loaded == RESULT_OK ? outcome.users : UserSet{}};
}

}  // namespace fuzz

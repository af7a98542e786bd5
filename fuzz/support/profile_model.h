// The plain model of the component's store that the fuzz targets compare it with: contexts,
// users, keys and values in standard containers, and what each profile operation answers and
// changes. It follows the contract, with the project's choices: allocation failures aside
// (the model has none), a null output or value address gives RESULT_NULL_POINTER right after
// the name checks; Update with a value that Add would refuse reports a missing context, user or
// key as RemoveKey would and otherwise RESULT_INVALID_ARG, leaving the key as it was; ReadAll
// that cannot clear the caller's variant returns that failure; a Load answer that is not the
// three-level shape makes Initialize fail with RESULT_FAIL and enter nothing.
#ifndef USERPROFILE_FUZZ_PROFILE_MODEL_H
#define USERPROFILE_FUZZ_PROFILE_MODEL_H

#include <map>
#include <vector>

#include "fuzz/fuzz_source/fuzz_source.h"
#include "fuzz/support/text.h"

namespace fuzz {

// The component's folding: the name read as zero-terminated text, lower-cased unit by unit
// under the user-default locale (the process's LC_CTYPE, set from the environment).
Text fold(const TextArg& name);

// The values of a key under their zero-terminated text, which decides equality and order;
// each holds the whole text of the value that was stored first under it, which is what an
// array from Read hands out.
using ValueSet = std::map<Text, Text>;
using KeySet = std::map<Text, ValueSet>;
using UserSet = std::map<Text, KeySet>;

// Stores one value; a value equal to one already held leaves the held one.
void insert_value(ValueSet& values, const Text& value);

struct ContextModel {
    Text name;         // as the data source receives it: the argument read as zero-terminated text
    int instance = 0;  // the data-source instance the context holds
    UserSet users;
};

// What a value variant means to Add, Update and Remove.
struct ValueMeaning {
    enum class Form { single, array, refused, not_one_dimension, no_storage };
    Form form = Form::refused;
    std::vector<Text> values;  // whole texts, in storage order
};

// A data source's answer to Load as the import sees it. `either`: the contract leaves the
// component free to fail cleanly or to import `users`.
struct LoadOutcome {
    enum class Shape { well_formed, ill_formed, either };
    Shape shape = Shape::well_formed;
    UserSet users;
};

class ProfileModel {
public:
    std::map<Text, ContextModel> contexts;  // under folded names
    bool source_initialized = false;

    const ContextModel* find(const TextArg& context) const;

    // Each returns the result the component must give and changes the model as the component
    // must change its store. A null `value` is a null value address.
    CFRESULT add(const TextArg& context, const TextArg& user, const TextArg& key, const ValueMeaning* value);
    CFRESULT update(const TextArg& context, const TextArg& user, const TextArg& key, const ValueMeaning* value);
    CFRESULT remove(const TextArg& context, const TextArg& user, const TextArg& key, const ValueMeaning* value);
    CFRESULT remove_key(const TextArg& context, const TextArg& user, const TextArg& key);
    CFRESULT remove_user(const TextArg& context, const TextArg& user);

    // Read: on RESULT_OK the values handed out; RESULT_NOT_FOUND with values for a key that holds
    // none (the output then is an empty variant).
    struct ReadAnswer {
        CFRESULT result = RESULT_OK;
        const ValueSet* values = nullptr;
    };
    ReadAnswer read(const TextArg& context, const TextArg& user, const TextArg& key, bool has_output) const;

    // ReadAll: on RESULT_OK the user's keys.
    struct ReadAllAnswer {
        CFRESULT result = RESULT_OK;
        const KeySet* keys = nullptr;
    };
    ReadAllAnswer read_all(const TextArg& context, const TextArg& user, bool has_output, bool output_clears) const;

    // Commit: the context whose tree Save receives, when Save is called.
    struct CommitAnswer {
        CFRESULT result = RESULT_OK;
        const ContextModel* saved = nullptr;
    };
    CommitAnswer commit(const TextArg& context, const fuzz_source::Behaviour& behaviour) const;

    // Initialize with the data source behaving as `behaviour` and answering `outcome`; `actual`
    // is what the component returned. Fails the run unless it is an answer the contract allows,
    // then changes the model accordingly. `instance` is the number of the instance the call
    // created, if it created one.
    void initialize(const TextArg& context, const fuzz_source::Behaviour& behaviour, const LoadOutcome& outcome,
                    int instance, CFRESULT actual);

    // Whether the data source's Load is called for this argument once the plug-in exists.
    static bool loads(const TextArg& context);

private:
    ContextModel* find(const TextArg& context);
    // The context, user and key that RemoveKey needs, or its failure.
    CFRESULT find_key(const TextArg& context, const TextArg& user, const TextArg& key, ContextModel** found);
};

std::string result_name(CFRESULT result);

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_PROFILE_MODEL_H

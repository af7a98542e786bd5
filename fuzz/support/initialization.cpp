/*
 * Drives Initialize and Commit on the component and checks each call against the model and against
 * the calls recorded in the data source's control block. For sources that take change sets it also
 * keeps a map of what each one holds: initialize fills an entry from the freshly loaded context,
 * and commit applies the received records to it and compares the result with the model. Both
 * functions clear the recorded calls first, so the counts they check belong to one call. The map
 * outlives a run unless forget_stored_contexts empties it.
 */
#include "fuzz/support/initialization.h"

#include "fuzz/support/component_host.h"
#include "fuzz/support/expect.h"
#include "fuzz/support/profile_tree.h"

#include <map>

#include "userprofile/change_set.h"

namespace fuzz {
namespace {

// The instance number ties the contents to one data source; commit uses an entry only while the
// model's context still holds that same instance.
struct StoredContext {
    int instance = 0;
    UserSet users;
};

// Under the model's folded context names.
std::map<Text, StoredContext>& stored_contexts()
{
    static std::map<Text, StoredContext> stored;
    return stored;
}

// The records applied as a store that merges them applies them: a user whose records end with
// a key taken away goes when it is left without keys.
void apply_changes(UserSet& users, const std::vector<fuzz_source::Change>& changes)
{
    // The latest verdict for each user, acted on after the last record. Removing a user's only key
    // and then sending USER_PRESENT leaves the verdict true, so the empty user goes. With
    // USER_REMOVED between the two the verdict turns false, and the empty user stays.
    std::map<Text, bool> may_be_empty;
    for (const fuzz_source::Change& change : changes) {
        const uint32_t kind = change.kind;
        if (kind == USERPROFILE_KEY_REMOVED || kind == USERPROFILE_KEY_DROPPED)
            may_be_empty[change.user] = true;
        else if (kind != USERPROFILE_VALUE_REMOVED && kind != USERPROFILE_USER_PRESENT)
            may_be_empty[change.user] = false;
        // Looked up before the switch, so the removing cases do nothing for an unknown user, while
        // the adding cases create the user, and the key if needed, through operator[].
        const auto user = users.find(change.user);
        switch (change.kind) {
        case USERPROFILE_USER_PRESENT: users[change.user]; break;
        case USERPROFILE_USER_REMOVED:
            if (user != users.end()) users.erase(user);
            break;
        case USERPROFILE_USER_DROPPED:
            // Unlike USER_REMOVED, this takes the user away only when no keys are left;
            // KEY_DROPPED treats a key without values the same way.
            if (user != users.end() && user->second.empty()) users.erase(user);
            break;
        case USERPROFILE_KEY_PRESENT: users[change.user][change.key]; break;
        case USERPROFILE_KEY_REMOVED:
            if (user != users.end()) user->second.erase(change.key);
            break;
        case USERPROFILE_KEY_DROPPED:
            if (user != users.end()) {
                const auto key = user->second.find(change.key);
                if (key != user->second.end() && key->second.empty()) user->second.erase(key);
            }
            break;
        case USERPROFILE_VALUE_ADDED: insert_value(users[change.user][change.key], change.value); break;
        case USERPROFILE_VALUE_REMOVED:
            if (user != users.end()) {
                const auto key = user->second.find(change.key);
                // Values are filed under their text up to the first zero, so the record's value is
                // cut there before the lookup. The key stays even when this was its last value.
                if (key != user->second.end()) key->second.erase(up_to_zero(change.value));
            }
            break;
        default: fail("SaveChanges received a record of kind " + std::to_string(change.kind));
        }
    }
    // The user must also be empty now, since a verdict of true may stand beside other keys that
    // remain.
    for (const auto& [user, pending] : may_be_empty) {
        const auto found = users.find(user);
        if (pending && found != users.end() && found->second.empty()) users.erase(found);
    }
}

int calls_of(fuzz_source::Call::Kind kind)
{
    int count = 0;
    for (const fuzz_source::Call& call : source().calls) count += call.kind == kind ? 1 : 0;
    return count;
}

// The pointer leads into the recorded calls and is valid only until they are cleared or added to;
// null when no such call was made.
const fuzz_source::Call* last_call(fuzz_source::Call::Kind kind)
{
    const fuzz_source::Call* found = nullptr;
    for (const fuzz_source::Call& call : source().calls) {
        if (call.kind == kind) found = &call;
    }
    return found;
}

}  // namespace

namespace {

// The instance number alone cannot show this: when a call creates nothing, created still equals
// the number of the newest context's instance. Taking that for a new load would overwrite the
// stored contents with edits not yet committed.
bool creates_now(const fuzz_source::Control& control, int created_before)
{
    return control.created == created_before + 1;
}

}  // namespace

void initialize(VizAru::IUserProfileComponent& component, ProfileModel& model, const TextArg& context,
                const fuzz_source::Behaviour& behaviour, const AnswerTree* answer)
{
    fuzz_source::Control& control = source();
    control.calls.clear();
    control.next = behaviour;
    if (answer != nullptr) {
        // The control block gets a variant of its own, to be cleared here if Load does not take
        // it.
        control.answer = answer->answer();
        control.answer_pending = true;
    }
    const LoadOutcome outcome = answer != nullptr ? answer->outcome() : LoadOutcome{LoadOutcome::Shape::ill_formed, {}};
    // created runs on across calls and doubles as the number of the newest instance, so the checks
    // below work from the difference.
    const int created_before = control.created;

    const cf::unique_string name = make_string(context);
    const CFRESULT actual = component.Initialize(name.get());
    // An answer that Load never handed out goes back to the tree's side.
    if (control.answer_pending) {
        (void)CfVariantClear(&control.answer);
        control.answer_pending = false;
    }
    // This aborts on a result the contract does not allow, so the code below sees a model that
    // agrees with the component.
    model.initialize(context, behaviour, outcome, control.created, actual);
    // The cast selects the public const find; on the non-const model the private overload would be
    // chosen and not compile.
    const ContextModel* entered = static_cast<const ProfileModel&>(model).find(context);
    if (entered == nullptr) {
        stored_contexts().erase(fold(context));
    } else if (entered->instance == control.created && creates_now(control, created_before)) {
        // Only a context entered by this call gets here. One that was already present keeps its
        // stored contents, and one whose new source takes no changes loses any older entry.
        if (behaviour.takes_changes)
            stored_contexts()[fold(context)] = {entered->instance, entered->users};
        else
            stored_contexts().erase(fold(context));
    }

    // An absent or empty name must not lead to a request for a data source.
    const bool asks = context.present && !context.units.empty();
    const bool creates = asks && CF_SUCCEEDED(behaviour.creation_result);
    // With 4 instances created before, a successful creation must give 5 and a refused one must
    // leave 4.
    expect(control.created == created_before + (creates ? 1 : 0),
           "Initialize did not ask for exactly one new data source when it had to");
    // Load is due only after a Start that did not throw, and only for names the model says are
    // loaded.
    const bool loads = creates && behaviour.start_throws == fuzz_source::Throw::nothing && ProfileModel::loads(context);
    expect(calls_of(fuzz_source::Call::Kind::start) == (creates ? 1 : 0), "Start was not called once on the new source");
    expect(calls_of(fuzz_source::Call::Kind::load) == (loads ? 1 : 0), "Load was not called exactly when it had to be");
    if (loads) {
        const fuzz_source::Call* load = last_call(fuzz_source::Call::Kind::load);
        if (load->instance != control.created || load->name != up_to_zero(context.units)) {
            fail("Load received the name " + shown(load->name) + " on instance " + std::to_string(load->instance) +
                 ", the model expects " + shown(up_to_zero(context.units)) + " on " + std::to_string(control.created));
        }
    }
    // Each context holds one instance, so a source left over from a failed or replaced Initialize
    // shows up here.
    if (control.live_instances != static_cast<int>(model.contexts.size())) {
        fail(std::to_string(control.live_instances) + " data-source instances alive for " +
             std::to_string(model.contexts.size()) + " contexts");
    }
}

void commit(VizAru::IUserProfileComponent& component, const ProfileModel& model, const TextArg& context,
            const fuzz_source::Behaviour& behaviour)
{
    fuzz_source::Control& control = source();
    control.calls.clear();
    control.next = behaviour;
    // The expectation is worked out before the call and changes nothing in the model, which is
    // const here.
    const ProfileModel::CommitAnswer expected = model.commit(context, behaviour);

    const cf::unique_string name = make_string(context);
    const CFRESULT actual = component.Commit(name.get());
    if (actual != expected.result) {
        fail("Commit(" + shown(context) + ") returned " + result_name(actual) + ", the model expects " +
             result_name(expected.result));
    }
    StoredContext* stored = nullptr;
    if (expected.saved != nullptr) {
        const auto found = stored_contexts().find(fold(context));
        // An entry left from another instance does not count, and the commit is then expected to
        // go through Save.
        if (found != stored_contexts().end() && found->second.instance == expected.saved->instance) stored = &found->second;
    }
    // A commit that reaches the source makes exactly one of the two calls: SaveChanges when there
    // is a matching entry, Save otherwise.
    expect(calls_of(fuzz_source::Call::Kind::save) == (expected.saved != nullptr && stored == nullptr ? 1 : 0),
           "Save was not called exactly when it had to be");
    expect(calls_of(fuzz_source::Call::Kind::save_changes) == (stored != nullptr ? 1 : 0),
           "SaveChanges was not called exactly when it had to be");
    if (stored != nullptr) {
        const fuzz_source::Call* save = last_call(fuzz_source::Call::Kind::save_changes);
        if (save->instance != expected.saved->instance || save->name != expected.saved->name) {
            fail("SaveChanges received the name " + shown(save->name) + " on instance " + std::to_string(save->instance) +
                 ", the model expects " + shown(expected.saved->name) + " on " +
                 std::to_string(expected.saved->instance));
        }
        // A failed write stored nothing: its changes come with the next commit.
        if (CF_SUCCEEDED(expected.result)) {
            apply_changes(stored->users, control.changes);
            expect_same(expected_users(stored->users), expected_users(expected.saved->users),
                        "the store after the change set");
        }
        // Dropped after a failed write too, so that the next commit's records are applied alone.
        control.changes.clear();
    } else if (expected.saved != nullptr) {
        const fuzz_source::Call* save = last_call(fuzz_source::Call::Kind::save);
        if (save->instance != expected.saved->instance || save->name != expected.saved->name) {
            fail("Save received the name " + shown(save->name) + " on instance " + std::to_string(save->instance) +
                 ", the model expects " + shown(expected.saved->name) + " on " +
                 std::to_string(expected.saved->instance));
        }
        expect(control.saved_pending, "Save received no tree it could copy");
        expect_same(read_users(control.saved, "the tree Save received"), expected_users(expected.saved->users),
                    "the tree Save received");
    }
    // The saved tree belongs to the control block and is released here even when this commit
    // expected none.
    if (control.saved_pending) (void)CfVariantClear(&control.saved);
    control.saved_pending = false;
}

void forget_stored_contexts()
{
    stored_contexts().clear();
}

}  // namespace fuzz

// Fuzz target: what a data source hands to Initialize. The fuzzing plug-in answers Load with
// trees of map objects drawn from the input, often ill-formed (objects that refuse the map
// interface, counts that fail or lie, names and values that fail, entries holding no map,
// tags the core library does not know), and is told to fail its creation, to throw from
// Start or Load, or to answer with any result. After every Initialize the component must hold
// either the context the model built from the answer or, for an ill-formed one, none at all
// (RESULT_FAIL); the answer's objects must all have been released, and what Commit, ReadAll
// and Add show of every context must be what the model holds.
#include "fuzz/support/component_host.h"
#include "fuzz/support/component_run.h"
#include "fuzz/support/counting_object.h"
#include "fuzz/support/expect.h"
#include "fuzz/support/initialization.h"
#include "fuzz/support/profile_tree.h"

namespace {

using namespace fuzz;

constexpr int kMostLoads = 10;
const Text kContexts[] = {u"Plant1", u"PLANT2", u"\u00C4rger"};
// The answers' texts hardly ever spell this user (the model follows the component if one does).
const TextArg kProbeUser{true, u"probe-user"};
const TextArg kProbeKey{true, u"probe-key"};

CFRESULT any_failure(ByteStream& in)
{
    static constexpr CFRESULT kFailures[] = {RESULT_FAIL, RESULT_INVALID_ARG, RESULT_NOT_FOUND, RESULT_OUT_OF_MEMORY,
                                             RESULT_CLASS_NOT_AVAILABLE};
    if (in.chance(200)) return kFailures[in.below(5)];
    return static_cast<CFRESULT>(in.word() | 0x80000000u);
}

fuzz_source::Throw any_throw(ByteStream& in)
{
    return in.chance(128) ? fuzz_source::Throw::standard : fuzz_source::Throw::other;
}

// Mostly a source that loads; otherwise one that fails somewhere on the way.
fuzz_source::Behaviour any_behaviour(ByteStream& in)
{
    fuzz_source::Behaviour behaviour;
    behaviour.start_result = static_cast<CFRESULT>(in.word());  // ignored by the component
    switch (in.below(16)) {
    case 0: behaviour.creation_result = any_failure(in); break;
    case 1: behaviour.start_throws = any_throw(in); break;
    case 2: behaviour.load_throws = any_throw(in); break;
    case 3: behaviour.load_result = RESULT_NO_DATA; break;
    case 4: behaviour.load_result = any_failure(in); break;
    case 5: behaviour.load_result = static_cast<CFRESULT>(1 + in.below(0x7F)); break;  // success with a warning
    default: break;
    }
    return behaviour;
}

class AnswerRun {
public:
    explicit AnswerRun(ByteStream& in) : in_(in), component_(create_component()) {}

    void run()
    {
        for (int step = 0; step < kMostLoads && !in_.empty(); ++step) {
            set_step("Initialize", step);
            load();
            set_step("checking every context", step);
            check_all();
        }
    }

    void release() { component_.reset(); }

private:
    void load()
    {
        const TextArg context = in_.chance(16) ? names_.next(in_) : TextArg{true, kContexts[in_.below(3)]};
        const fuzz_source::Behaviour behaviour = any_behaviour(in_);
        if (in_.chance(16)) {
            initialize(*component_, model_, context, behaviour, nullptr);  // Load stores nothing
        } else {
            const AnswerTree tree(in_, names_, !in_.chance(64));
            initialize(*component_, model_, context, behaviour, &tree);
        }
        // Only the tree held its objects: the component kept no reference to any of them.
        expect(AnswerMap::live() == 0, "the component still holds a map object of the Load answer");
        expect(CountingObject::live() == 0, "the component still holds an object of the Load answer");
    }

    void check_all()
    {
        for (const Text& name : kContexts) {
            const TextArg context{true, name};
            // Commit shows the whole context, or its absence, when the data source is initialised.
            commit(*component_, model_, context, {});
            // ReadAll shows every user that can be named, the others are not found.
            const ProfileModel& model = model_;
            if (const ContextModel* held = model.find(context)) {
                for (const auto& [user, keys] : held->users) read_all(context, TextArg{true, user});
            }
            probe(context);
        }
    }

    void read_all(const TextArg& context, const TextArg& user)
    {
        const ProfileModel::ReadAllAnswer expected = model_.read_all(context, user, true, true);
        const cf::unique_string context_name = make_string(context);
        const cf::unique_string user_name = make_string(user);
        cf::unique_variant profile;
        const CFRESULT actual = component_->ReadAll(context_name.get(), user_name.get(), profile.get());
        if (actual != expected.result) {
            fail("ReadAll(" + shown(context) + ", " + shown(user) + ") returned " + result_name(actual) +
                 ", the model expects " + result_name(expected.result));
        }
        if (actual == RESULT_OK) expect_same(read_keys(*profile.get(), "ReadAll's profile"), expected_keys(*expected.keys), "ReadAll's profile");
    }

    // Whether the context is there, even while Commit refuses every context: Add of a user that
    // no answer holds finds the context or not, and RemoveUser takes the user away again.
    void probe(const TextArg& context)
    {
        const ValueMeaning value{ValueMeaning::Form::single, {u"v"}};
        const CFRESULT expected_add = model_.add(context, kProbeUser, kProbeKey, &value);
        const CFRESULT expected_remove = model_.remove_user(context, kProbeUser);
        const cf::unique_string context_name = make_string(context);
        const cf::unique_string user = make_string(kProbeUser);
        const cf::unique_string key = make_string(kProbeKey);
        cf::unique_variant text;
        text.get()->vt = CF_VT_STRING;
        text.get()->v.str = make_string(value.values.front()).detach();
        const CFRESULT added = component_->Add(context_name.get(), user.get(), key.get(), text.get());
        const CFRESULT removed = component_->RemoveUser(context_name.get(), user.get());
        if (added != expected_add || removed != expected_remove) {
            fail("Add and RemoveUser on " + shown(context) + " returned " + result_name(added) + " and " +
                 result_name(removed) + ", the model expects " + result_name(expected_add) + " and " +
                 result_name(expected_remove));
        }
    }

    ByteStream& in_;
    TextSource names_{6};
    ProfileModel model_;
    cf::com_ptr<VizAru::IUserProfileComponent> component_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return run_on_component(data, size, kMostLoads, [](ByteStream& in) {
        AnswerRun run(in);
        run.run();
        run.release();
    });
}

// Fuzz target: the profile operations that take values and names (Add, Update, Remove, Read,
// RemoveKey, RemoveUser, ReadAll), with Initialize and Commit among them, driven by the input
// and compared with the plain model; about half the contexts are committed as change sets,
// whose records must bring what the source holds to what the model holds. After every call its result must be the model's, the
// value it was given must be as it was, what Read and ReadAll show of the user it touched must
// be what the model holds, and so must every other profile the model holds; at the end every
// context is committed and compared whole, and once the component is released every string,
// array, object and plug-in instance made during the run must be gone.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "cf/cf_trace.h"
#include "fuzz/support/component_host.h"
#include "fuzz/support/component_run.h"
#include "fuzz/support/expect.h"
#include "fuzz/support/initialization.h"
#include "fuzz/support/profile_tree.h"
#include "fuzz/support/variant_builder.h"

namespace {

using namespace fuzz;

constexpr int kMostSteps = 48;
const Text kContexts[] = {u"Plant1", u"\u00C4rger", u"x\xDBFFy"};

// To follow a finding: PROFILE_OPERATIONS_STEPS=1 prints every step and the values of a change.
bool steps_shown()
{
    static const bool shown = std::getenv("PROFILE_OPERATIONS_STEPS") != nullptr;
    return shown;
}

// Mostly one of the contexts that the run enters, in some letter case or with a tail after a
// zero unit; otherwise any name at all.
TextArg context_arg(ByteStream& in, TextSource& names)
{
    const uint8_t pick = in.byte();
    if (pick >= 208) return names.next(in);
    Text name = kContexts[pick % 3];
    switch ((pick / 3) % 4) {
    case 1:
        for (char16_t& unit : name) unit = static_cast<char16_t>(std::towupper(unit));
        break;
    case 2:
        name += u'\0';
        name += u"Tail";
        break;
    default:
        break;
    }
    return {true, name};
}

class OperationsRun {
public:
    explicit OperationsRun(ByteStream& in) : in_(in), component_(create_component()) {}

    void enter_contexts()
    {
        for (uint32_t i = 0, n = 1 + in_.below(3); i < n; ++i) {
            set_step("Initialize", -1);
            load(TextArg{true, kContexts[i]}, false);
        }
    }

    void run_steps()
    {
        for (int step = 0; step < kMostSteps && !in_.empty(); ++step) one_step(step);
    }

    // Every context committed and compared whole, and the contexts that are not there missing.
    void commit_all()
    {
        set_step("final Commit", kMostSteps);
        for (const Text& name : kContexts) commit(*component_, model_, TextArg{true, name}, {});
    }

    void release() { component_.reset(); }

private:
    void load(const TextArg& context, bool faults)
    {
        fuzz_source::Behaviour behaviour;
        behaviour.takes_changes = in_.chance(128);
        if (in_.chance(48)) {
            behaviour.load_result = RESULT_NO_DATA;
            initialize(*component_, model_, context, behaviour, nullptr);
            return;
        }
        const AnswerTree tree(in_, names_, faults);
        initialize(*component_, model_, context, behaviour, &tree);
    }

    void one_step(int step)
    {
        const uint32_t operation = in_.below(16);
        const TextArg context = context_arg(in_, names_);
        const TextArg user = names_.next(in_);
        const TextArg key = names_.next(in_);
        VariantBuilder values(in_, values_);
        if (steps_shown())
            std::fprintf(stderr, "step %d: op %u %s/%s/%s\n", step, operation, shown(context).c_str(), shown(user).c_str(),
                         shown(key).c_str());
        switch (operation) {
        case 0:
        case 1:
        case 2: set_step("Add", step); change(context, user, key, values, &ProfileModel::add, &Component::Add); break;
        case 3:
        case 4: set_step("Update", step); change(context, user, key, values, &ProfileModel::update, &Component::Update); break;
        case 5:
        case 6: set_step("Remove", step); change(context, user, key, values, &ProfileModel::remove, &Component::Remove); break;
        case 7: set_step("RemoveKey", step); remove_key(context, user, key); break;
        case 8: set_step("RemoveUser", step); remove_user(context, user); break;
        case 9:
        case 10: set_step("Read", step); read(context, user, key); break;
        case 11: set_step("ReadAll", step); read_all(context, user, values); break;
        case 12: set_step("Commit", step); commit(*component_, model_, context, save_behaviour()); break;
        case 13: set_step("Initialize", step); load(context, in_.chance(64)); break;
        default: trace_set_level(in_.below(8)); break;
        }
        set_step("checking the user touched", step);
        check_user(context, user, key);
        set_step("checking every user", step);
        check_every_user();
    }

    // Every profile the model holds, through ReadAll: a step must leave the users it did not
    // name as they were. A user imported with capitals cannot be named (ReadAll folds its
    // argument); Commit shows those.
    void check_every_user()
    {
        for (const auto& [folded, held] : model_.contexts) {
            const TextArg context{true, held.name};
            for (const auto& entry : held.users) {
                const TextArg user{true, entry.first};
                const ProfileModel::ReadAllAnswer expected = model_.read_all(context, user, true, true);
                const auto names = strings(context, user, {});
                cf::unique_variant profile;
                const CFRESULT actual = component_->ReadAll(names[0].get(), names[1].get(), profile.get());
                expect_result(actual, expected.result, context, user, {});
                if (actual == RESULT_OK) {
                    expect_same(read_keys(*profile.get(), "a profile"), expected_keys(*expected.keys), "a profile");
                }
            }
        }
    }

    // Save mostly succeeds; otherwise it fails, answers with a warning code or throws.
    fuzz_source::Behaviour save_behaviour()
    {
        fuzz_source::Behaviour behaviour;
        switch (in_.below(8)) {
        case 0: behaviour.save_result = RESULT_FAIL; break;
        case 1: behaviour.save_result = 1; break;
        case 2: behaviour.save_throws = in_.chance(128) ? fuzz_source::Throw::standard : fuzz_source::Throw::other; break;
        default: break;
        }
        return behaviour;
    }

    using Component = VizAru::IUserProfileComponent;
    using ModelChange = CFRESULT (ProfileModel::*)(const TextArg&, const TextArg&, const TextArg&, const ValueMeaning*);
    using ComponentChange = CFRESULT (CF_CALL Component::*)(CFSTR, CFSTR, CFSTR, CfVariant*) noexcept;

    void change(const TextArg& context, const TextArg& user, const TextArg& key, VariantBuilder& values,
                ModelChange model_change, ComponentChange component_change)
    {
        const bool null_value = in_.chance(8);
        const VariantBuilder::Built value = values.make();
        const ValueMeaning meant = meaning(value.shape);
        const CfVariant before = *value.variant;
        const CFRESULT expected = (model_.*model_change)(context, user, key, null_value ? nullptr : &meant);
        if (steps_shown()) {
            std::string texts;
            for (const Text& text : meant.values) texts += " " + shown(text);
            std::fprintf(stderr, "  %s/%s/%s form %d:%s -> %s\n", shown(context).c_str(),
                         shown(user).c_str(), shown(key).c_str(), null_value ? -1 : static_cast<int>(meant.form),
                         texts.c_str(), result_name(expected).c_str());
        }
        const auto names = strings(context, user, key);
        const CFRESULT actual =
            (component_.get()->*component_change)(names[0].get(), names[1].get(), names[2].get(), null_value ? nullptr : value.variant);
        expect_result(actual, expected, context, user, key);
        expect(std::memcmp(&before, value.variant, sizeof before) == 0, "the value variant was changed");
    }

    void remove_key(const TextArg& context, const TextArg& user, const TextArg& key)
    {
        const CFRESULT expected = model_.remove_key(context, user, key);
        const auto names = strings(context, user, key);
        expect_result(component_->RemoveKey(names[0].get(), names[1].get(), names[2].get()), expected, context, user, key);
    }

    void remove_user(const TextArg& context, const TextArg& user)
    {
        const CFRESULT expected = model_.remove_user(context, user);
        const auto names = strings(context, user, {});
        expect_result(component_->RemoveUser(names[0].get(), names[1].get()), expected, context, user, {});
    }

    // Read into an output that is empty, holds an integer (which a failure must leave), or is
    // no output at all.
    void read(const TextArg& context, const TextArg& user, const TextArg& key)
    {
        const uint32_t output_kind = in_.below(8);
        CfVariant output;
        (void)CfVariantInit(&output);
        if (output_kind == 1) {
            output.vt = CF_VT_I4;
            output.v.i4 = 0x5EED;
        }
        const CfVariant before = output;
        const ProfileModel::ReadAnswer expected = model_.read(context, user, key, output_kind != 0);
        const auto names = strings(context, user, key);
        const CFRESULT actual = component_->Read(names[0].get(), names[1].get(), names[2].get(), output_kind != 0 ? &output : nullptr);
        expect_result(actual, expected.result, context, user, key);
        if (actual == RESULT_OK) {
            expect_values(output, *expected.values);
        } else if (expected.values != nullptr) {
            expect(output.vt == CF_VT_EMPTY, "Read of a key without values left the output other than empty");
        } else {
            expect(std::memcmp(&before, &output, sizeof before) == 0, "a failed Read changed the output");
        }
        (void)CfVariantClear(&output);
    }

    // ReadAll into an output holding whatever the builder made, which it must release first,
    // or into no output at all.
    void read_all(const TextArg& context, const TextArg& user, VariantBuilder& outputs)
    {
        const bool null_output = in_.chance(12);
        const VariantBuilder::Built output = outputs.make();
        const CfVariant before = *output.variant;
        const ProfileModel::ReadAllAnswer expected = model_.read_all(context, user, !null_output, clears(output.shape));
        const auto names = strings(context, user, {});
        const CFRESULT actual = component_->ReadAll(names[0].get(), names[1].get(), null_output ? nullptr : output.variant);
        expect_result(actual, expected.result, context, user, {});
        if (actual == RESULT_OK) {
            expect_same(read_keys(*output.variant, "ReadAll's profile"), expected_keys(*expected.keys), "ReadAll's profile");
            expect(CfVariantClear(output.variant) == RESULT_OK, "ReadAll's profile could not be released");
        } else {
            expect(std::memcmp(&before, output.variant, sizeof before) == 0, "a failed ReadAll changed the output");
        }
    }

    // What Read and ReadAll show of the user that the step named must be what the model holds:
    // the whole profile, each key the model holds and the key the step named.
    void check_user(const TextArg& context, const TextArg& user, const TextArg& key)
    {
        const auto names = strings(context, user, key);
        const ProfileModel::ReadAllAnswer expected = model_.read_all(context, user, true, true);
        cf::unique_variant profile;
        const CFRESULT actual = component_->ReadAll(names[0].get(), names[1].get(), profile.get());
        expect_result(actual, expected.result, context, user, {});
        if (actual == RESULT_OK) expect_same(read_keys(*profile.get(), "the profile"), expected_keys(*expected.keys), "the profile");
        if (expected.keys != nullptr) {
            for (const auto& held : *expected.keys) check_read(context, user, TextArg{true, held.first});
        }
        check_read(context, user, key);
    }

    void check_read(const TextArg& context, const TextArg& user, const TextArg& key)
    {
        const ProfileModel::ReadAnswer expected = model_.read(context, user, key, true);
        const auto names = strings(context, user, key);
        cf::unique_variant output;
        const CFRESULT actual = component_->Read(names[0].get(), names[1].get(), names[2].get(), output.get());
        expect_result(actual, expected.result, context, user, key);
        if (actual == RESULT_OK) expect_values(*output.get(), *expected.values);
    }

    // One value as a string of its zero-terminated text; several as a one-dimensional array with
    // lower bound 0 holding each whole text, in order.
    static void expect_values(const CfVariant& output, const ValueSet& values)
    {
        if (values.size() == 1) {
            if (output.vt != CF_VT_STRING || output.v.str == nullptr || text_of(output.v.str) != values.begin()->first) {
                fail("Read handed out tag " + std::to_string(output.vt) + " for the one value " + shown(values.begin()->first));
            }
            return;
        }
        expect(output.vt == (CF_VT_ARRAY | CF_VT_STRING) && output.v.array != nullptr, "Read of several values gave no string array");
        uint16_t type = CF_VT_EMPTY;
        uint32_t dims = 0;
        const CfSafeArrayBound* bounds = nullptr;
        expect(CfSafeArrayGetVartype(output.v.array, &type) == RESULT_OK && type == CF_VT_STRING, "Read's array holds no strings");
        expect(CfSafeArrayGetBounds(output.v.array, &dims, &bounds) == RESULT_OK && dims == 1 && bounds != nullptr &&
                   bounds[0].count == values.size() && bounds[0].lower == 0,
               "Read's array does not have one dimension, one element per value and lower bound 0");
        const cf::array_access access(output.v.array);
        const auto* elements = static_cast<const CFSTR*>(access.data());
        expect(elements != nullptr, "Read's array has no storage");
        std::size_t i = 0;
        for (const auto& [name, kept] : values) {
            if (elements[i] == nullptr || text_of(elements[i]) != kept) {
                fail("Read's array holds " + shown(text_of(elements[i])) + " at " + std::to_string(i) + ", the model " + shown(kept));
            }
            ++i;
        }
    }

    static std::array<cf::unique_string, 3> strings(const TextArg& a, const TextArg& b, const TextArg& c)
    {
        return {make_string(a), make_string(b), make_string(c)};
    }

    static void expect_result(CFRESULT actual, CFRESULT expected, const TextArg& context, const TextArg& user, const TextArg& key)
    {
        if (actual != expected) {
            fail("returned " + result_name(actual) + ", the model expects " + result_name(expected) + " (context " +
                 shown(context) + ", user " + shown(user) + ", key " + shown(key) + ")");
        }
    }

    ByteStream& in_;
    TextSource names_{6};
    TextSource values_{4};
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
    return run_on_component(data, size, kMostSteps, [](ByteStream& in) {
        OperationsRun run(in);
        run.enter_contexts();
        run.run_steps();
        run.commit_all();
        run.release();
    });
}

#include "module/tests/operations_support.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "cf/cf_trace.h"
#include "framework/mapobject/exchange_tree.h"
#include "tests/support/allocation_faults.h"

namespace operations {
namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using support::utf8;

// The array leaves its carrier variant without being cleared, so the caller owns it and has to
// destroy it.
CfSafeArray* string_array(const std::vector<std::u16string>& texts, int32_t lower)
{
    CfVariant made = support::array_variant(texts, lower);
    return made.v.array;  // the variant only carried it
}

// Elements put at indices {i, 0}: n rows of one column, so the texts are all there but the
// array is not one-dimensional.
CfSafeArray* two_dimensional(const std::vector<std::u16string>& texts)
{
    // The first bound counts the texts, the second is a single column, both from 0. One text gives
    // one element at {0, 0}, which still makes two dimensions.
    const CfSafeArrayBound bounds[2] = {{static_cast<uint32_t>(texts.size()), 0}, {1, 0}};
    CfSafeArray* array = CfSafeArrayCreate(CF_VT_STRING, 2, bounds);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const int32_t indices[2] = {static_cast<int32_t>(i), 0};
        CfVariant element = support::string_variant(texts[i].c_str());
        (void)CfSafeArrayPutElement(array, indices, &element);
        (void)CfVariantClear(&element);
    }
    return array;
}

// Fills indices 0 to count - 1 with the numbers 1 to count, so a count of 2 gives 1 and 2. The
// array is well formed and only its element type is unsuitable.
CfSafeArray* integer_array(std::size_t count)
{
    const CfSafeArrayBound bound{static_cast<uint32_t>(count), 0};
    CfSafeArray* array = CfSafeArrayCreate(CF_VT_I4, 1, &bound);
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t index = static_cast<int32_t>(i);
        CfVariant element;
        (void)CfVariantInit(&element);
        element.vt = CF_VT_I4;
        element.v.i4 = index + 1;
        (void)CfSafeArrayPutElement(array, &index, &element);
    }
    return array;
}

// The elements are variants that hold strings. The texts may match stored values, yet the array's
// own element type is variant, and that is what Remove refuses.
CfSafeArray* variant_array(const std::vector<std::u16string>& texts)
{
    const CfSafeArrayBound bound{static_cast<uint32_t>(texts.size()), 0};
    CfSafeArray* array = CfSafeArrayCreate(CF_VT_VARIANT, 1, &bound);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const int32_t index = static_cast<int32_t>(i);
        CfVariant element = support::string_variant(texts[i].c_str());
        (void)CfSafeArrayPutElement(array, &index, &element);
        (void)CfVariantClear(&element);
    }
    return array;
}

// The quotes make an empty text, or one with spaces at its ends, visible in a failure message.
std::string shown(const std::u16string& text)
{
    return "\"" + utf8(text) + "\"";
}

// The texts A and b read as ["A", "b"], and no texts as [].
std::string describe(const std::vector<std::u16string>& texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i > 0 ? ", " : "") + shown(texts[i]);
    return out + "]";
}

// One level of a map object: its entries in the order the object hands them out.
AssertionResult entries_of(const CfVariant& holder, std::vector<std::pair<std::u16string, CfVariant>>* entries,
                           const std::string& where)
{
    // The tag is checked before the payload is read as a pointer. This and the other early returns
    // before the loop leave entries as it was.
    if (holder.vt != CF_VT_UNKNOWN) return AssertionFailure() << where << ": type tag " << holder.vt << ", not 0x19";
    auto* unknown = static_cast<ICfUnknown*>(holder.v.unk);
    if (unknown == nullptr) return AssertionFailure() << where << ": null interface pointer";
    // Holds the reference that QueryInterface hands out and releases it on every way out of the
    // function.
    cf::com_ptr<ICfMapStringToVariant> map;
    if (CF_FAILED(unknown->QueryInterface(&IID_ICfMapStringToVariant, map.put_void())) || !map)
        return AssertionFailure() << where << ": no ICfMapStringToVariant";
    uint32_t count = 0;
    if (CF_FAILED(map->GetCount(&count))) return AssertionFailure() << where << ": GetCount failed";
    for (uint32_t i = 0; i < count; ++i) {
        cf::unique_string name;
        CfVariant value;
        (void)CfVariantInit(&value);
        // The variant of this round and those already collected are all cleared, so after a
        // failure the caller has nothing to release.
        if (CF_FAILED(map->GetNameAt(i, name.put())) || CF_FAILED(map->GetAt(i, &value))) {
            (void)CfVariantClear(&value);
            for (auto& entry : *entries) (void)CfVariantClear(&entry.second);
            entries->clear();
            return AssertionFailure() << where << ": entry " << i << " cannot be read";
        }
        // The variant is copied as it stands and not cleared here: its content now belongs to the
        // list, and the caller gives it back with clear_entries.
        entries->emplace_back(support::text_of(name.get()), value);
    }
    return AssertionSuccess();
}

void clear_entries(std::vector<std::pair<std::u16string, CfVariant>>& entries)
{
    for (auto& entry : entries) (void)CfVariantClear(&entry.second);
    entries.clear();
}

}  // namespace

// The texts label rows in failure messages. There is no default branch, so a compiler that warns
// about unhandled enumerators points here when a Form is added.
const char* name_of(Form form)
{
    switch (form) {
    case Form::one_string: return "one string";
    case Form::null_string: return "null string handle";
    case Form::array: return "array, lower bound 0";
    case Form::array_lower_five: return "array, lower bound 5";
    case Form::array_by_reference: return "array by reference (0x6032)";
    case Form::two_dimensions: return "two-dimensional array";
    case Form::no_elements: return "array without elements";
    case Form::no_dimensions: return "array without bounds";
    case Form::integers: return "array of 32-bit integers";
    case Form::variants: return "array of variants";
    case Form::integer: return "32-bit integer";
    case Form::empty: return "empty variant";
    case Form::string_by_reference: return "string by reference (0x4032)";
    }
    return "?";
}

const char* name_of(Op op)
{
    switch (op) {
    case Op::read: return "Read";
    case Op::add: return "Add";
    case Op::update: return "Update";
    case Op::remove: return "Remove";
    case Op::remove_key: return "RemoveKey";
    case Op::remove_user: return "RemoveUser";
    case Op::read_all: return "ReadAll";
    case Op::commit: return "Commit";
    }
    return "?";
}

// Lets a table of cases name its operation. The value is the input of Add, Update and Remove and
// the output of Read and ReadAll; arguments that an operation does not take are dropped.
CFRESULT run(const Component& component, Op op, CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    switch (op) {
    case Op::read: return component->Read(context, user, key, value);
    case Op::add: return component->Add(context, user, key, value);
    case Op::update: return component->Update(context, user, key, value);
    case Op::remove: return component->Remove(context, user, key, value);
    case Op::remove_key: return component->RemoveKey(context, user, key);
    case Op::remove_user: return component->RemoveUser(context, user);
    case Op::read_all: return component->ReadAll(context, user, value);
    case Op::commit: return component->Commit(context);
    }
    // Reached only for a number outside the enumeration, since each Op listed above returns.
    return RESULT_FAIL;
}

// Builds the variant for one form. The single-string forms use the first text only, and the forms
// without elements, without bounds, with one integer or empty ignore the texts altogether.
Value::Value(Form form, std::vector<std::u16string> texts)
{
    (void)CfVariantInit(&variant_);
    // With no texts given, the single-string forms fall back to an empty string.
    const std::u16string first = texts.empty() ? std::u16string() : texts.front();
    switch (form) {
    case Form::one_string: variant_ = support::string_variant(first.c_str()); break;
    // The tag says string but the handle is null, which is not the same as an empty string that
    // was created.
    case Form::null_string: variant_.vt = CF_VT_STRING; variant_.v.str = nullptr; break;
    case Form::array: variant_ = support::array_variant(texts, 0); break;
    case Form::array_lower_five: variant_ = support::array_variant(texts, 5); break;
    case Form::array_by_reference:
        // The variant refers to the array through the address of a member, so it is valid only
        // while this object lives and stays where it is. The string by reference below works the
        // same way.
        referenced_array_ = string_array(texts, 0);
        variant_.vt = CF_VT_STRING | CF_VT_ARRAY | CF_VT_BYREF;
        variant_.v.byref = static_cast<void*>(&referenced_array_);
        break;
    case Form::two_dimensions:
        variant_.vt = CF_VT_STRING | CF_VT_ARRAY;
        variant_.v.array = two_dimensional(texts);
        break;
    case Form::no_elements: variant_ = support::array_variant({}, 0); break;
    case Form::no_dimensions:
        variant_.vt = CF_VT_STRING | CF_VT_ARRAY;
        variant_.v.array = CfSafeArrayCreate(CF_VT_STRING, 0, nullptr);
        break;
    case Form::integers:
        variant_.vt = CF_VT_I4 | CF_VT_ARRAY;
        // Without texts the array gets two elements, so that it is refused for its element type
        // and not for being empty.
        variant_.v.array = integer_array(texts.empty() ? 2 : texts.size());
        break;
    case Form::variants:
        variant_.vt = CF_VT_VARIANT | CF_VT_ARRAY;
        variant_.v.array = variant_array(texts);
        break;
    case Form::integer: variant_.vt = CF_VT_I4; variant_.v.i4 = 7; break;
    case Form::empty: break;
    case Form::string_by_reference:
        referenced_string_ = CfCreateString(first.c_str());
        variant_.vt = CF_VT_STRING | CF_VT_BYREF;
        variant_.v.byref = static_cast<void*>(&referenced_string_);
        break;
    }
}

// Frees what the constructor made. The direct forms are owned by the variant; a by-reference form
// leaves its array or string in a member, and the constructor sets at most one of the two.
Value::~Value()
{
    (void)CfVariantClear(&variant_);  // a by-reference variant owns nothing
    if (referenced_array_ != nullptr) (void)CfSafeArrayDestroy(referenced_array_);
    if (referenced_string_ != nullptr) (void)CfDestroyString(referenced_string_);
}

// An output variant that already holds a string, for calls that must leave the caller's variant
// alone.
PrefilledOutput::PrefilledOutput()
{
    (void)CfVariantInit(&variant_);
    variant_.vt = CF_VT_STRING;
    variant_.v.str = CfCreateString(u"caller's own");
    // Remembers the handle for comparison only; it is no second reference, and the string still
    // belongs to the variant.
    original_ = variant_.v.str;
}

// The tag and handle are compared first, so the text is read only from the handle made in the
// constructor. The text check then catches a string that was altered in place.
AssertionResult PrefilledOutput::untouched() const
{
    if (variant_.vt != CF_VT_STRING || variant_.v.str != original_)
        return AssertionFailure() << "the caller's variant was changed (type tag " << variant_.vt << ")";
    if (support::text_of(variant_.v.str) != u"caller's own")
        return AssertionFailure() << "the caller's string now reads " << shown(support::text_of(variant_.v.str));
    return AssertionSuccess();
}

// Writes the keys in the map's order, for example {"color": ["Blue", "Red"], "size": ["L"]}. A key
// without values shows as [].
std::string describe(const scripted::Keys& keys)
{
    std::ostringstream out;
    out << "{";
    bool first = true;
    for (const auto& [key, values] : keys) {
        out << (first ? "" : ", ") << shown(key) << ": " << describe(std::vector<std::u16string>(values.begin(), values.end()));
        first = false;
    }
    out << "}";
    return out.str();
}

// The same one level up: {"alice": {"color": ["Blue"]}}, and {} for no users.
std::string describe(const scripted::Users& users)
{
    std::ostringstream out;
    out << "{";
    bool first = true;
    for (const auto& [user, keys] : users) {
        out << (first ? "" : ", ") << shown(user) << ": " << describe(keys);
        first = false;
    }
    out << "}";
    return out.str();
}

// Reads the store by committing it and taking the tree that Save received. On failure the caller's
// state is left unwritten.
AssertionResult committed(const Component& component, scripted::Users* state, const char16_t* context)
{
    auto& control = support::scripted_control();
    // Earlier commits in the same test are recorded too, so the check is for exactly one more Save
    // and not for a total.
    const std::size_t saves_before = control.calls_of(scripted::Call::Kind::save).size();
    const CFRESULT result = component->Commit(support::Str(context));
    if (result != RESULT_OK) return AssertionFailure() << "Commit answered " << CfResultName(result);
    const auto saves = control.calls_of(scripted::Call::Kind::save);
    if (saves.size() != saves_before + 1) return AssertionFailure() << "Commit did not call Save once";
    // The tree is used only when it arrived well formed; comparing a damaged one would give a
    // misleading difference.
    if (!saves.back().tree_well_formed) return AssertionFailure() << "Save received an ill-formed tree";
    *state = saves.back().tree;
    return AssertionSuccess();
}

// A failed commit is returned with its own message, so it is not mistaken for wrong contents. On a
// mismatch both trees are written out.
AssertionResult store_is(const Component& component, const scripted::Users& expected, const char16_t* context)
{
    scripted::Users state;
    if (AssertionResult got = committed(component, &state, context); !got) return got;
    if (state != expected)
        return AssertionFailure() << "the store holds " << describe(state) << ", expected " << describe(expected);
    return AssertionSuccess();
}

// Walks the two levels of maps, keys and then values, and rebuilds them as scripted::Keys. The
// profile itself is only read and stays the caller's to clear.
AssertionResult profile_is(const CfVariant& profile, const scripted::Keys& expected)
{
    std::vector<std::pair<std::u16string, CfVariant>> keys;
    if (AssertionResult read = entries_of(profile, &keys, "the profile"); !read) return read;
    scripted::Keys got;
    // The rebuilt maps sort themselves, so the order in which the object handed out its entries
    // has to be recorded separately.
    std::vector<std::u16string> key_order;
    AssertionResult result = AssertionSuccess();
    for (auto& [key, key_value] : keys) {
        key_order.push_back(key);
        std::vector<std::pair<std::u16string, CfVariant>> values;
        // entries_of has already released what it read of this key, so leaving the loop skips
        // nothing but the outer list, which is cleared below.
        if (AssertionResult read = entries_of(key_value, &values, "key " + shown(key)); !read) {
            result = read;
            break;
        }
        std::vector<std::u16string> value_order;
        for (auto& [text, value] : values) {
            value_order.push_back(text);
            got[key].insert(text);
            // A value is an entry whose name and content are the same text: Blue must map to the
            // string Blue.
            if (value.vt != CF_VT_STRING || support::text_of(value.v.str) != text) {
                result = AssertionFailure() << "the entry " << shown(text) << " of key " << shown(key)
                                            << " does not hold its own text as a string";
            }
        }
        got[key];  // a key without values is an entry too
        // The order is by UTF-16 code unit: Red comes before red, because R is 0x52 and r is 0x72.
        if (!std::is_sorted(value_order.begin(), value_order.end()))
            result = AssertionFailure() << "the values of " << shown(key) << " are not in name order: " << describe(value_order);
        // Cleared before the loop can end on a failure, so a wrong profile does not also leave
        // strings behind that a later count would notice.
        clear_entries(values);
        if (!result) break;
    }
    clear_entries(keys);
    if (!result) return result;
    if (!std::is_sorted(key_order.begin(), key_order.end()))
        return AssertionFailure() << "the keys are not in name order: " << describe(key_order);
    // Content is compared last, once form and order are known to be right.
    if (got != expected) return AssertionFailure() << "the profile holds " << describe(got) << ", expected " << describe(expected);
    return AssertionSuccess();
}

// The number of expected texts picks the form: none means an empty variant, one a plain string,
// more an array. A single empty text is still one value, so it calls for a string and not for an
// empty variant.
AssertionResult read_answer_is(const CfVariant& answer, const std::vector<std::u16string>& expected)
{
    if (expected.empty()) {
        if (answer.vt != CF_VT_EMPTY) return AssertionFailure() << "type tag " << answer.vt << ", not an empty variant";
        return AssertionSuccess();
    }
    if (expected.size() == 1) {
        if (answer.vt != CF_VT_STRING) return AssertionFailure() << "type tag " << answer.vt << ", not 0x32";
        if (support::text_of(answer.v.str) != expected.front())
            return AssertionFailure() << "holds " << shown(support::text_of(answer.v.str)) << ", expected " << shown(expected.front());
        // A count of 1 means that the caller holds the only reference, so the string is not one
        // the store is still using.
        if (CfStringRefCount(answer.v.str) != 1) return AssertionFailure() << "the caller's string is shared";
        return AssertionSuccess();
    }
    if (answer.vt != (CF_VT_STRING | CF_VT_ARRAY)) return AssertionFailure() << "type tag " << answer.vt << ", not 0x2032";
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    uint16_t element_type = 0;
    // The number of dimensions is settled before bounds[0] is read, since an array without
    // dimensions has no first bound.
    if (CF_FAILED(CfSafeArrayGetBounds(answer.v.array, &dims, &bounds)) || dims != 1 || bounds == nullptr)
        return AssertionFailure() << "not a one-dimensional array (" << dims << " dimensions)";
    if (bounds[0].lower != 0) return AssertionFailure() << "lower bound " << bounds[0].lower;
    if (CF_FAILED(CfSafeArrayGetVartype(answer.v.array, &element_type)) || element_type != CF_VT_STRING)
        return AssertionFailure() << "element type " << element_type;
    // Both sides are plain lists, so this also checks the order: c, A, b in the store has to come
    // back as A, b, c.
    const auto got = support::strings_of(answer);
    if (got != expected) return AssertionFailure() << "holds " << describe(got) << ", expected " << describe(expected);
    return AssertionSuccess();
}

// Keeps the level and text of each line, the two things the tests compare.
std::vector<Line> component_lines(const support::TraceCapture& trace)
{
    std::vector<Line> out;
    for (const auto& line : trace.component_lines()) out.push_back({line.level, line.message});
    return out;
}

// The lines must match in number, order, level and text. An empty expectation therefore states
// that the component traced nothing.
AssertionResult traced(const support::TraceCapture& trace, const std::vector<Line>& expected)
{
    const auto got = component_lines(trace);
    if (got == expected) return AssertionSuccess();
    auto list = [](const std::vector<Line>& lines) {
        std::string out;
        for (const auto& line : lines) out += "\n    " + std::to_string(line.level) + " \"" + line.message + "\"";
        return out.empty() ? std::string(" (none)") : out;
    };
    return AssertionFailure() << "trace lines:" << list(got) << "\n  expected:" << list(expected);
}

// Calls the component from a second thread, because the thread that ran the test could enter a
// lock it already holds, depending on the kind of lock. The answers to the probe's calls do not
// matter, only that they return; its user is not expected in the store, so nothing is removed.
AssertionResult lock_is_free(const Component& component)
{
    // The probe holds its own reference, so that a probe left waiting keeps the object alive.
    auto answered = std::make_shared<std::promise<CFRESULT>>();
    auto result = answered->get_future();
    // A Read for an unknown user traces a line, so the level goes down to 0 while the probe runs.
    // Afterwards it is set to 4, whatever it was before.
    trace_set_level(0);
    // The promise is captured as a shared pointer and the component as a copy, so both outlive
    // this function if the probe has to be left behind.
    std::thread probe([component = Component(component), answered]() mutable {
        CFRESULT read = RESULT_FAIL;
        {
            CfVariant out;
            (void)CfVariantInit(&out);
            read = component->Read(support::Str(u"Plant1"), support::Str(u"lock probe"), support::Str(u"probe"), &out);
            (void)CfVariantClear(&out);
            // Readers share the lock, so a reader left holding it would not stop another Read;
            // a call that changes the store needs it to itself.
            (void)component->RemoveUser(support::Str(u"Plant1"), support::Str(u"lock probe"));
        }
        // Everything the probe holds goes before it answers, so that the test's end finds
        // nothing of it alive.
        component.reset();
        answered->set_value(read);
    });
    // A hang guard, not a speed goal: a free lock answers at once.
    const bool done = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    trace_set_level(4);
    // Only a probe left waiting is let go: with MinGW's thread library, a thread started while a
    // detached one ends now and then never runs.
    if (!done) {
        // Destroying a thread that is neither joined nor detached ends the whole program, and
        // joining this one would wait for the very lock that is stuck.
        probe.detach();
        return AssertionFailure() << "a Read from another thread is still waiting for the lock";
    }
    probe.join();
    return AssertionSuccess();
}

// Runs the call again and again, failing its first allocation, then its second, and so on, until a
// round gets through without reaching the fault. A call that makes three allocations gives three
// rounds with hit set and a fourth without, and judge sees all four.
void exhaust_allocations(const std::function<Component()>& prepare, const std::function<CFRESULT(const Component&)>& call,
                         const std::function<void(const AllocationRound&, const Component&)>& judge)
{
    constexpr uint64_t kRounds = 100000;  // far more allocations than any one call makes
    for (uint64_t nth = 1; nth <= kRounds; ++nth) {
        // Prepared anew for each round and before the fault is set, so that only allocations of
        // the call itself can fail and no round inherits the state of another.
        const Component component = prepare();
        // A failed ASSERT inside prepare only returns from prepare, so it has to be asked for here
        // before the component is used.
        if (::testing::Test::HasFatalFailure()) return;
        AllocationRound round{nth, false, RESULT_OK};
        {
            // The fault is limited to this block. Whether it was hit is read before the block
            // ends, and judge then runs with allocations working again.
            support::FailingAllocations fault(nth);
            round.result = call(component);
            round.hit = support::AllocationFaults::hit();
        }
        SCOPED_TRACE("allocation " + std::to_string(nth) + " failing");
        judge(round, component);
        // The test comes after judge, so the round without a fault is judged too, as the ordinary
        // success.
        if (!round.hit || ::testing::Test::HasFatalFailure()) return;
    }
    // Reached only if every round hit its fault; ending quietly would look like a pass.
    ADD_FAILURE() << "the call never ran without hitting the fault";
}

// The script has to be set before component_with, so that the tree is there when Plant1 is loaded.
Component OperationTest::plant_with(const scripted::Users& tree)
{
    control().script.load_shape = scripted::LoadShape::tree;
    control().script.load_tree = tree;
    Component component = component_with(u"Plant1");
    // The script is put back afterwards, so that a later load in the same test is not told to use
    // the planted tree.
    control().script.load_shape = scripted::LoadShape::stored;
    // Initialising a context traces a line of its own; dropping it here lets tests expect only the
    // lines of their own calls.
    trace->clear();
    return component;
}

namespace {

// One user's keys and values as the walk reports them.
class KeysReader final : public VizAru::exchange::Visitor {
public:
    explicit KeysReader(scripted::Keys& keys) : keys_(keys) {}
    void key(cf::unique_string& name, const CfVariant&) override { values_ = &keys_[support::text_of(name.get())]; }
    void value(cf::unique_string& name, const CfVariant&) override { values_->insert(support::text_of(name.get())); }

private:
    scripted::Keys& keys_;
    scripted::Values* values_ = nullptr;
};

}  // namespace

scripted::Users visible(const Component& component, std::initializer_list<const char16_t*> users, const char16_t* context)
{
    scripted::Users out;
    for (const char16_t* user : users) {
        cf::unique_variant profile;
        if (component->ReadAll(support::Str(context), support::Str(user), profile.get()) != RESULT_OK) continue;
        KeysReader reader(out[user]);
        EXPECT_TRUE(VizAru::exchange::visit(*profile.get(), reader, VizAru::exchange::Level::keys)) << "ReadAll's answer";
    }
    return out;
}

}  // namespace operations

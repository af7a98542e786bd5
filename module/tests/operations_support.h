// What the profile-operation tests share: the value forms a caller can hand in, the store as
// the data source sees it on Commit, a user's profile as ReadAll hands it out, trace checks,
// and a probe that proves the component's lock is free.
#ifndef USERPROFILE_STORE_TESTS_OPERATIONS_SUPPORT_H
#define USERPROFILE_STORE_TESTS_OPERATIONS_SUPPORT_H

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/component_host.h"

namespace operations {

using Component = cf::com_ptr<VizAru::IUserProfileComponent>;

// Every form in which a value variant can reach Add, Update or Remove.
enum class Form {
    one_string,           // 0x32, the first text
    null_string,          // 0x32 with a null handle
    array,                // 0x2032, lower bound 0
    array_lower_five,     // 0x2032, lower bound 5
    array_by_reference,   // 0x6032, the address of a CfSafeArray*
    two_dimensions,       // 0x2032, the texts as a 1 x n array
    no_elements,          // 0x2032, one dimension of 0 elements
    no_dimensions,        // 0x2032, an array without bounds
    integers,             // 0x2003
    variants,             // 0x2030, each element a string variant
    integer,              // 0x0003
    empty,                // 0x0000
    string_by_reference,  // 0x4032, the address of a CFSTR
};
const char* name_of(Form form);

// A value variant made for one call; everything it made goes at the end of its scope.
class Value {
public:
    explicit Value(Form form, std::vector<std::u16string> texts = {});
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();
    CfVariant* get() noexcept { return &variant_; }
    const CfVariant& variant() const noexcept { return variant_; }

private:
    CfVariant variant_{};
    CfSafeArray* referenced_array_ = nullptr;  // what a by-reference array points at
    CFSTR referenced_string_ = nullptr;        // what a by-reference string points at
};

// The operations of the component that the suite proves, called in one way: `value` is the
// output of Read and ReadAll and the value of Add, Update and Remove; what an operation does
// not take is not passed.
enum class Op { read, add, update, remove, remove_key, remove_user, read_all, commit };
const char* name_of(Op op);
CFRESULT run(const Component& component, Op op, CFSTR context, CFSTR user, CFSTR key, CfVariant* value);

// A variant that a test fills before a call to see whether the call touched it; it holds a
// string only this test holds.
class PrefilledOutput {
public:
    PrefilledOutput();
    PrefilledOutput(const PrefilledOutput&) = delete;
    PrefilledOutput& operator=(const PrefilledOutput&) = delete;
    ~PrefilledOutput() { (void)CfVariantClear(&variant_); }
    CfVariant* get() noexcept { return &variant_; }
    ::testing::AssertionResult untouched() const;

private:
    CfVariant variant_{};
    CFSTR original_ = nullptr;
};

// The whole context as its data source receives it on Commit (users, keys, values as stored).
::testing::AssertionResult committed(const Component& component, scripted::Users* state,
                                     const char16_t* context = u"Plant1");
::testing::AssertionResult store_is(const Component& component, const scripted::Users& expected,
                                    const char16_t* context = u"Plant1");
// The named users as ReadAll answers them (users it does not find left out).
scripted::Users visible(const Component& component, std::initializer_list<const char16_t*> users,
                        const char16_t* context = u"Plant1");
std::string describe(const scripted::Users& users);
std::string describe(const scripted::Keys& keys);

// A user's profile as ReadAll hands it out: tag 0x19, map objects answering
// ICfMapStringToVariant, keys mapping to maps whose entries hold their own text as a string.
::testing::AssertionResult profile_is(const CfVariant& profile, const scripted::Keys& expected);

// The values a Read answered with, checked against the shape of the answer: one value as a
// string (0x32) the caller owns alone, several as a one-dimensional array with lower bound 0.
::testing::AssertionResult read_answer_is(const CfVariant& answer, const std::vector<std::u16string>& expected);

// Trace lines of the component since the last clear.
struct Line {
    uint32_t level;
    std::string message;
    bool operator==(const Line&) const = default;
};
std::vector<Line> component_lines(const support::TraceCapture& trace);
::testing::AssertionResult traced(const support::TraceCapture& trace, const std::vector<Line>& expected);

// A Read, and then a call that needs the lock to itself, get through from another thread: the
// lock is free. Writes no trace line and changes nothing.
::testing::AssertionResult lock_is_free(const Component& component);

// Runs `call` with the nth allocation failing, for n = 1, 2, ... until a round runs without
// hitting the fault. Each round gets a fresh component from `prepare`, and `judge` sees the
// round's result with the component afterwards (the fault disarmed).
struct AllocationRound {
    uint64_t nth;
    bool hit;
    CFRESULT result;
};
void exhaust_allocations(const std::function<Component()>& prepare, const std::function<CFRESULT(const Component&)>& call,
                         const std::function<void(const AllocationRound&, const Component&)>& judge);

// The fixture of the suite: the component's harness and a context Plant1 holding `tree`.
class OperationTest : public support::ComponentTest {
protected:
    Component plant_with(const scripted::Users& tree);
};

}  // namespace operations

#endif  // USERPROFILE_STORE_TESTS_OPERATIONS_SUPPORT_H

// Fuzz target: the core library's strings, conversions, variants and safe arrays, driven by the
// input through a few slots of each kind and compared with a plain model of what each slot
// holds. Every call's result must be the model's (bad input: RESULT_INVALID_ARG or
// RESULT_NULL_POINTER, with nothing changed), and after every call each slot must read back as
// the model says: texts unit by unit, variants by tag and payload, arrays by element type,
// bounds and every element, nested arrays included. The live array counter must match the
// model's arrays at every step, each interface object must hold exactly the references the
// model counts, and once the slots are emptied every string and array made must be gone.
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/support/byte_stream.h"
#include "fuzz/support/counting_object.h"
#include "fuzz/support/expect.h"
#include "fuzz/support/profile_model.h"
#include "fuzz/support/text_source.h"
#include "fuzz/support/variant_tags.h"

namespace {

using namespace fuzz;

// A run ends after this many steps or as soon as the input is used up, whichever comes first. The
// same number stands in as the step for failures found while the slots are released and at the end
// of the run, since real steps go from 0 to 63.
constexpr int kMostSteps = 64;
constexpr int kStrings = 4;
constexpr int kVariants = 4;
constexpr int kArrays = 3;
constexpr int kObjects = 2;
constexpr uint32_t kMostElements = 24;
constexpr std::size_t kMostNodesPut = 256;  // the largest value put into an element

// ---- The model -------------------------------------------------------------------------

struct MArray;

// What a variant holds, as the model sees it.
struct MValue {
    // The tag decides which of the fields below carries meaning; the others keep their defaults.
    // check_value follows the same rule, so a new tag needs a field here and a branch there.
    uint16_t vt = CF_VT_EMPTY;
    int64_t number = 0;             // 0x03 and 0x14
    std::optional<Text> text;       // 0x32; nullopt: a null handle
    std::shared_ptr<MArray> array;  // an owned array; null: a null array pointer
    int object = -1;                // 0x19, 0x35: the object's number, -1 for a null pointer
    const void* address = nullptr;  // by reference: the address it holds
    uint64_t raw = 0;               // a tag the library does not know: the payload's bits
};

// The model of one array, held through shared_ptr so that it can move from an array slot into a
// variant along with the library's array. Two owners in the library must not share one model: a
// copy made by the library needs a deep_copy here, or a change to one would show up in the other.
struct MArray {
    uint16_t vt = CF_VT_EMPTY;
    uint32_t dims = 0;
    std::vector<CfSafeArrayBound> bounds;
    std::vector<MValue> elements;  // storage order; each holds its value in the element type's field
    // Counts the accesses opened by the access steps and not yet ended. check_array opens and ends
    // one of its own on each visit, and access_nested opens a brief one on the outer array;
    // neither is counted.
    uint32_t accesses = 0;
    CfSafeArray* real = nullptr;  // the library's array, when the model knows which one it is
};

// A tag for an owned array with a null array pointer counts as owning nothing, so a caller may
// dereference value.array once this returns true.
bool owns_array_value(const MValue& value)
{
    return owns_array(value.vt) && value.array != nullptr;
}

// Declared ahead because the two overloads call each other: an array copies its elements, and an
// element that owns an array copies that array.
MValue deep_copy(const MValue& value);

// The copy starts with no open accesses and no known library address, whatever the source has,
// because an access belongs to one particular array. copy_array fills in the address afterwards;
// for nested arrays it stays null until access_nested learns it.
std::shared_ptr<MArray> deep_copy(const MArray& array)
{
    auto copy = std::make_shared<MArray>();
    copy->vt = array.vt;
    copy->dims = array.dims;
    copy->bounds = array.bounds;
    for (const MValue& element : array.elements) copy->elements.push_back(deep_copy(element));
    return copy;
}

MValue deep_copy(const MValue& value)
{
    // The plain copy still shares the source's array model through the shared_ptr, so the next
    // line replaces it with a separate one.
    MValue copy = value;
    if (owns_array_value(value)) copy.array = deep_copy(*value.array);
    return copy;
}

// The values and elements below `value`, counted up to `limit`. A copy is as large as what it
// copies, so an array put into its own element doubles with each such step: puts of values past
// a budget are left out, so that a run stays a run of seconds however its steps nest.
std::size_t nodes_in(const MValue& value, std::size_t limit)
{
    // The value itself is one node, so a variant owning an array of three integers counts 4. Each
    // nested call gets just the budget that remains, which keeps the result from passing `limit`;
    // a caller asking "more than 256?" therefore has to pass 257.
    std::size_t nodes = 1;
    if (!owns_array_value(value)) return nodes;
    for (const MValue& element : value.array->elements) {
        if (nodes >= limit) break;
        nodes += nodes_in(element, limit - nodes);
    }
    return nodes;
}

// Tells whether an access is open on this array or on an array nested at any depth below it. One
// such access is enough to make clearing or destroying the outermost array a refusal. Elements
// other than variants cannot own arrays, so the search ends there.
bool accessed_anywhere(const MArray& array)
{
    if (array.accesses != 0) return true;
    if (array.vt != CF_VT_VARIANT) return false;
    for (const MValue& element : array.elements) {
        if (owns_array_value(element) && accessed_anywhere(*element.array)) return true;
    }
    return false;
}

// Whether CfVariantClear can release this value.
bool clears(const MValue& value)
{
    // An unknown tag cannot be cleared, since the library cannot tell what its payload would own.
    // A slot with such a tag therefore also refuses to be copied or converted over, because
    // replaces asks this function first.
    if (!supported_tag(value.vt)) return false;
    return !owns_array_value(value) || !accessed_anywhere(*value.array);
}

// Declared ahead for the same mutual recursion as in deep_copy. Both overloads add to the totals
// they are given, so the caller sets the starting values.
void count_in(const MValue& value, std::vector<int>& objects, int& arrays);

// Counts this array and then all that its elements own. Elements other than variants are skipped
// because converted lets no interface pointer or array into them.
void count_in(const MArray& array, std::vector<int>& objects, int& arrays)
{
    ++arrays;
    if (array.vt == CF_VT_VARIANT) {
        for (const MValue& element : array.elements) count_in(element, objects, arrays);
    }
}

void count_in(const MValue& value, std::vector<int>& objects, int& arrays)
{
    // A null interface pointer has the number -1 and adds nothing; the test also keeps -1 from
    // being used as an index.
    if (interface_tag(value.vt) && value.object >= 0) ++objects[static_cast<std::size_t>(value.object)];
    if (owns_array_value(value)) count_in(*value.array, objects, arrays);
}

// Zero dimensions mean no elements, which needs its own case because the empty product would be 1.
// Counts of 3 and 2 give 6, and one zero count makes the whole array empty.
std::size_t element_count(uint32_t dims, const std::vector<CfSafeArrayBound>& bounds)
{
    if (dims == 0) return 0;
    std::size_t count = 1;
    for (const CfSafeArrayBound& bound : bounds) count *= bound.count;
    return count;
}

// The decimal text of an integer, written out digit by digit.
Text decimal(int64_t number)
{
    Text digits;
    // The negation is done in unsigned arithmetic because the smallest int64_t has no positive
    // counterpart: it becomes 9223372036854775808 here, where negating the signed value would
    // overflow.
    uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    // The body runs at least once, so that zero becomes "0" and not an empty text.
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits.insert(digits.begin(), u'-');
    return digits;
}

// UTF-8 of the units: code points first (a surrogate that is not half of a pair reads as
// U+FFFD), then each code point's bytes.
std::string utf8(const Text& units)
{
    std::vector<uint32_t> points;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const uint32_t unit = units[i];
        const bool high = unit >= 0xD800 && unit < 0xDC00;
        const bool low = unit >= 0xDC00 && unit < 0xE000;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            // Each half carries ten bits. For 0xD83D 0xDE00 this is 0x10000 + 0x3D * 0x400 + 0x200
            // = 0x1F600. The extra step of i afterwards keeps the low half from being read again
            // as a lone surrogate.
            points.push_back(0x10000 + (unit - 0xD800) * 0x400 + (units[i + 1] - 0xDC00u));
            ++i;
        } else {
            points.push_back(high || low ? 0xFFFD : unit);
        }
    }
    std::string out;
    for (const uint32_t point : points) {
        // `tail` is the number of continuation bytes, each carrying six bits. For 0x20AC it is 2:
        // the lead byte is 0xE0 | 0x2 = 0xE2, then shifts 6 and 0 give 0x82 and 0xAC. For a point
        // below 0x80 the loop starts at shift -6 and adds nothing.
        const int tail = point < 0x80 ? 0 : point < 0x800 ? 1 : point < 0x10000 ? 2 : 3;
        static constexpr unsigned kLead[] = {0x00, 0xC0, 0xE0, 0xF0};
        out += static_cast<char>(kLead[tail] | (point >> (6 * tail)));
        for (int shift = 6 * (tail - 1); shift >= 0; shift -= 6) out += static_cast<char>(0x80 | ((point >> shift) & 0x3F));
    }
    return out;
}

// Either refusal code will do wherever the model expects one; which of the two a call picks for a
// given bad input is not compared.
bool bad(CFRESULT result)
{
    return result == RESULT_INVALID_ARG || result == RESULT_NULL_POINTER;
}

std::string hex(uint64_t value)
{
    // The longest text is "0x", sixteen digits and the terminator, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// ---- The run -------------------------------------------------------------------------

class CoreRun {
public:
    explicit CoreRun(ByteStream& in) : in_(in)
    {
        // Each object starts with one reference that belongs to the run itself. check_all starts
        // its counts from it, and release gives it back last.
        for (auto& object : objects_) object = CountingObject::create();
        // The places that by-reference payloads point at, fixed for the run.
        if (in_.chance(200)) cell_text_ = make_string(texts_.text(in_)).detach();
        // A null cell is modelled as nullopt, the same way as a null handle in a string slot. The
        // cell does not change after this, so one model serves each by-reference conversion of the
        // run.
        cell_text_model_ = cell_text_ != nullptr ? std::optional<Text>(text_of(cell_text_)) : std::nullopt;
        const CfSafeArrayBound one{2, 0};
        cell_array_ = CfSafeArrayCreate(CF_VT_STRING, 1, &one);
        expect(cell_array_ != nullptr, "CfSafeArrayCreate could not make the by-reference cell's array");
        // The variant slots have no initializer of their own, so this must happen before the first
        // step: building a value starts by clearing whatever the slot holds.
        for (auto& v : variants_) (void)CfVariantInit(&v);
        // Taken after the cell's array is made, so that array is part of the baseline and
        // check_all can compare the difference with the arrays in the slots alone.
        arrays_before_ = CfDebugLiveArrays();
    }

    void run()
    {
        // Each step is followed by a check of all slots, so a wrong side effect on a slot the step
        // did not touch is reported at the step that caused it. The step name is set before each
        // part because a failure is reported under the name last set.
        for (int step = 0; step < kMostSteps && !in_.empty(); ++step) {
            one_step(step);
            set_step("checking every slot", step);
            check_all();
        }
    }

    // Empties every slot through the library, checking each release.
    void release()
    {
        // The slots go first, then the full check runs on empty slots, where the model expects no
        // arrays beyond the baseline and one reference per object. After that the cell and the
        // objects themselves go. The object pointers must outlive the variants, which hold
        // references to them.
        set_step("releasing the slots", kMostSteps);
        for (int i = 0; i < kVariants; ++i) release_variant(i);
        for (int i = 0; i < kArrays; ++i) release_array(i);
        for (int i = 0; i < kStrings; ++i) release_string(i);
        check_all();
        expect(CfSafeArrayDestroy(cell_array_) == RESULT_OK, "the by-reference cell's array could not be destroyed");
        (void)CfDestroyString(cell_text_);
        for (CountingObject* object : objects_) {
            // By now only the run's own reference may be left. A higher count means a cleared or
            // destroyed value kept its reference, and the Release below would then not be the last
            // one.
            if (object->references() != 1) fail("an object holds " + std::to_string(object->references()) + " references at the end");
            object->Release();
        }
    }

private:
    void one_step(int step)
    {
        // One draw picks among 20 actions. The UTF-8 conversion and the element store take two of
        // the numbers each, and case 16 splits once more between describing an array and opening a
        // nested access. Changing the order or the number of cases gives stored inputs another
        // meaning.
        switch (in_.below(20)) {
        case 0: set_step("CfCreateCFSTRfromWCHAR", step); create_string(); break;
        case 1: set_step("CfCreateString", step); create_plain_string(); break;
        case 2: set_step("CfCopyString", step); copy_string(); break;
        case 3: set_step("CfDestroyString", step); release_string(static_cast<int>(in_.below(kStrings))); break;
        case 4: set_step("CfCompareString", step); compare_strings(); break;
        case 5:
        case 6: set_step("CfCreateUTF8fromCFSTR", step); to_utf8(); break;
        case 7: set_step("building a variant", step); build_variant(static_cast<int>(in_.below(kVariants))); break;
        case 8: set_step("CfVariantInit", step); init_variant(); break;
        case 9: set_step("CfVariantClear", step); clear_variant(); break;
        case 10: set_step("CfVariantCopy", step); copy_variant(); break;
        case 11: set_step("CfVariantChangeType", step); change_type(); break;
        case 12: set_step("CfSafeArrayCreate", step); create_array(); break;
        case 13: set_step("CfSafeArrayDestroy", step); destroy_array(); break;
        case 14: set_step("CfSafeArrayAccessData", step); access(); break;
        case 15: set_step("CfSafeArrayUnaccessData", step); unaccess(); break;
        case 16:
            set_step("CfSafeArrayGetBounds and GetVartype", step);
            if (in_.chance(128)) {
                set_step("CfSafeArrayAccessData of a nested array", step);
                access_nested();
            } else {
                describe();
            }
            break;
        case 17:
        case 18: set_step("CfSafeArrayPutElement", step); put_element(); break;
        default: set_step("CfSafeArrayCopy", step); copy_array(); break;
        }
    }

    // ---- strings

    void replace_string(int slot, CFSTR s, std::optional<Text> model)
    {
        release_string(slot);
        strings_[slot] = s;
        string_models_[slot] = std::move(model);
    }

    // An empty slot holds a null handle, and destroying that must succeed too, so this needs no
    // test for an empty slot.
    void release_string(int slot)
    {
        expect(CfDestroyString(strings_[slot]) == RESULT_OK, "CfDestroyString failed");
        strings_[slot] = nullptr;
        string_models_[slot].reset();
    }

    void create_string()
    {
        // The lengths tried are the exact unit count, a shorter prefix, values below -1 that must
        // be refused, and -1, which leaves finding the end to the library.
        const int slot = static_cast<int>(in_.below(kStrings));
        const Text units = texts_.text(in_);
        const bool null_text = in_.chance(16);
        const bool null_out = in_.chance(8);
        int32_t length = -1;
        switch (in_.below(4)) {
        case 0: length = static_cast<int32_t>(units.size()); break;
        case 1: length = static_cast<int32_t>(in_.below(static_cast<uint32_t>(units.size()) + 1)); break;
        case 2: length = in_.chance(128) ? -2 : std::numeric_limits<int32_t>::min(); break;
        default: break;
        }
        const Text zero_ended = units + u'\0';
        // Null text is accepted with the length 0 alone and then makes an empty string, not a null
        // handle: the model below holds an empty Text, and check_string wants a real string for
        // that.
        const bool ok = !null_out && length >= -1 && (!null_text || length == 0);
        // A mark that only a refused call leaves in place (never read as a string).
        const auto sentinel = reinterpret_cast<CFSTR>(&cell_number_);
        CFSTR out = sentinel;
        const CFRESULT actual = CfCreateCFSTRfromWCHAR(null_text ? nullptr : zero_ended.data(), length, null_out ? nullptr : &out);
        if (!ok) {
            if (!bad(actual)) fail("bad input gave " + result_name(actual));
            expect(out == sentinel, "a refused call changed its output");
            return;
        }
        if (actual != RESULT_OK) fail("returned " + result_name(actual));
        Text expected;
        // An explicit length keeps zeros inside the text, while -1 ends at the first one. For the
        // units a, 0, b the length 3 stores all three and -1 stores just a.
        if (!null_text) expected = length == -1 ? up_to_zero(units) : units.substr(0, static_cast<std::size_t>(length));
        replace_string(slot, out, expected);
    }

    void create_plain_string()
    {
        const int slot = static_cast<int>(in_.below(kStrings));
        // The added zero ends the text even when the drawn units contain none. With an earlier
        // zero among them, the string ends there, which up_to_zero models.
        const Text units = texts_.text(in_) + u'\0';
        const bool null_text = in_.chance(24);
        CFSTR made = CfCreateString(null_text ? nullptr : units.data());
        if (null_text) {
            // No text gives a null handle, not an empty string. The slot still gives up its old
            // string and becomes empty.
            expect(made == nullptr, "CfCreateString of no text gave a string");
            replace_string(slot, nullptr, std::nullopt);
            return;
        }
        expect(made != nullptr, "CfCreateString gave no string");
        replace_string(slot, made, up_to_zero(units));
    }

    void copy_string()
    {
        // Both slots may be the same. The copy and its model are therefore taken before
        // replace_string destroys the old string.
        const int from = static_cast<int>(in_.below(kStrings));
        const int to = static_cast<int>(in_.below(kStrings));
        CFSTR copy = CfCopyString(strings_[from]);
        expect((copy == nullptr) == (strings_[from] == nullptr), "CfCopyString gave null for a string, or a string for null");
        std::optional<Text> model = string_models_[from];
        replace_string(to, copy, std::move(model));
    }

    void compare_strings()
    {
        const int a = static_cast<int>(in_.below(kStrings));
        const int b = static_cast<int>(in_.below(kStrings));
        const bool null_order = in_.chance(12);
        int32_t order = 77;
        const CFRESULT actual = CfCompareString(strings_[a], strings_[b], null_order ? nullptr : &order);
        if (null_order) {
            if (!bad(actual)) fail("a null order address gave " + result_name(actual));
            return;
        }
        if (actual != RESULT_OK) fail("returned " + result_name(actual));
        // A null handle compares as empty text, so a null handle and an empty string must come out
        // equal.
        const Text left = string_models_[a].value_or(Text());
        const Text right = string_models_[b].value_or(Text());
        // Ordinal over unsigned 16-bit units, every stored unit counted.
        int expected = 0;
        for (std::size_t i = 0; expected == 0 && i < std::min(left.size(), right.size()); ++i) {
            if (left[i] != right[i]) expected = left[i] < right[i] ? -1 : 1;
        }
        // With no difference in the shared part the shorter text comes first: "ab" against "abc"
        // has equal units up to 2, and 2 < 3 gives -1. Only the sign of the library's answer is
        // compared, so it may return any magnitude.
        if (expected == 0 && left.size() != right.size()) expected = left.size() < right.size() ? -1 : 1;
        const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
        if (sign != expected) {
            fail("ordered " + shown(left) + " and " + shown(right) + " as " + std::to_string(order) + ", the model " +
                 std::to_string(expected));
        }
    }

    void to_utf8()
    {
        const int slot = static_cast<int>(in_.below(kStrings));
        // A null handle converts like empty text: it succeeds and needs one byte, for the
        // terminator.
        const Text stored = string_models_[slot].value_or(Text());
        int32_t length = -1;
        switch (in_.below(4)) {
        // The length may exceed the stored units by up to two. That is valid input, and the
        // conversion then ends with the string.
        case 0: length = static_cast<int32_t>(in_.below(static_cast<uint32_t>(stored.size()) + 3)); break;
        case 1: length = in_.chance(128) ? -2 : std::numeric_limits<int32_t>::min(); break;
        case 2: length = std::numeric_limits<int32_t>::max(); break;
        default: break;
        }
        const bool null_size = in_.chance(8);
        // The cut is made in UTF-16 units before the conversion, so it can fall between the halves
        // of a surrogate pair; the half that stays then becomes U+FFFD, three bytes instead of
        // four.
        const std::string expected =
            length < 0 ? utf8(stored) : utf8(stored.substr(0, std::min<std::size_t>(stored.size(), static_cast<std::size_t>(length))));
        // The size counts the terminating zero, so a text of two UTF-8 bytes needs 3. A capacity
        // of 3 must succeed, and 2 must be refused.
        const auto needed = static_cast<uint32_t>(expected.size() + 1);
        uint32_t capacity = 0;
        bool with_buffer = true;
        switch (in_.below(5)) {
        case 0: with_buffer = false; break;
        case 1: capacity = needed; break;
        case 2: capacity = needed - 1; break;
        case 3: capacity = in_.below(8); break;
        default: capacity = needed + in_.below(16); break;
        }
        // The extra byte gives a real address even at capacity 0 and lies just past the capacity
        // told to the library, so a write one byte too far changes it. The fill value makes such
        // writes visible.
        std::vector<char> buffer(static_cast<std::size_t>(capacity) + 1, '\x5A');
        const std::vector<char> untouched = buffer;
        uint32_t size = capacity;
        const CFRESULT actual = CfCreateUTF8fromCFSTR(strings_[slot], length, with_buffer ? buffer.data() : nullptr,
                                                      null_size ? nullptr : &size);
        // Without a buffer the call just asks for the size, so the capacity plays no part.
        const bool ok = !null_size && length >= -1 && (!with_buffer || capacity >= needed);
        if (!ok) {
            if (!bad(actual)) fail("bad input gave " + result_name(actual) + " for " + shown(stored));
            // A buffer that is too small is refused like other bad input: the size must keep the
            // value passed in and not report the bytes needed, and no partial text may be written.
            expect(size == capacity && buffer == untouched, "a refused call changed the size or the buffer");
            return;
        }
        if (actual != RESULT_OK) fail("returned " + result_name(actual) + " for " + shown(stored));
        if (size != needed) {
            fail("gave the size " + std::to_string(size) + " for " + shown(stored) + ", the model " + std::to_string(needed));
        }
        if (!with_buffer) return;
        if (std::memcmp(buffer.data(), expected.data(), expected.size()) != 0 || buffer[expected.size()] != '\0') {
            fail("wrote other bytes than the model's UTF-8 of " + shown(stored));
        }
        // Bytes after the terminator must still hold the fill value, including those inside the
        // given capacity, so the library may not use spare room as scratch space.
        expect(std::memcmp(buffer.data() + needed, untouched.data() + needed, buffer.size() - needed) == 0,
               "wrote beyond the bytes it reported");
    }

    // ---- variants

    // A value for a variant slot: every supported tag, null handles, arrays moved in from an
    // array slot (under their own tag or a claimed one), by-reference payloads, unknown tags.
    void build_variant(int slot)
    {
        // The old value goes back first, since the fields are then written directly and the
        // library has no chance to release what they held. Afterwards the slot is an empty variant
        // and its model matches.
        release_variant(slot);
        CfVariant& v = variants_[slot];
        MValue& model = variant_models_[slot];
        model = MValue{};
        static constexpr uint16_t kUnknownTags[] = {0x000C, 0x0030, 0x2019, 0x4030, 0x8003, 0x1032, 0x2000, 0x6019};
        switch (in_.below(12)) {
        case 0: break;
        case 1:
            v.vt = CF_VT_I4;
            v.v.i4 = static_cast<int32_t>(in_.word());
            model.number = v.v.i4;
            break;
        case 2:
            v.vt = CF_VT_I8;
            v.v.i8 = in_.chance(64) ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(in_.wide());
            model.number = v.v.i8;
            break;
        case 3:
        case 4: {
            v.vt = CF_VT_STRING;
            // When this draw fails, the tag stays a string with a null handle, and model.text
            // stays nullopt to match.
            if (!in_.chance(24)) {
                const Text text = texts_.text(in_);
                v.v.str = make_string(text).detach();
                model.text = text;
            }
            break;
        }
        case 5: {
            v.vt = in_.chance(128) ? CF_VT_UNKNOWN : CF_VT_OBJECT;
            if (!in_.chance(40)) {
                model.object = static_cast<int>(in_.below(kObjects));
                // The slot takes its own reference, which the library gives up when it clears the
                // variant. Without this call the clear would release the reference the run itself
                // holds.
                objects_[model.object]->AddRef();
                // The cast to the interface type matters because check_value compares this exact
                // address, and another base of the object could have a different one.
                v.v.unk = static_cast<ICfUnknown*>(objects_[model.object]);
            }
            break;
        }
        case 6:
        case 7: {
            const int from = static_cast<int>(in_.below(kArrays));
            const std::shared_ptr<MArray>& held = array_models_[from];
            static constexpr uint16_t kClaims[] = {CF_VT_STRING, CF_VT_VARIANT, CF_VT_I4, CF_VT_I8};
            // The claimed element type may differ from the one the array really has. The variant's
            // model keeps the claimed tag and the array's model keeps the true type, so later
            // checks read the elements by the true one.
            const uint16_t claimed = in_.chance(200) && held != nullptr ? held->vt : kClaims[in_.below(4)];
            v.vt = static_cast<uint16_t>(CF_VT_ARRAY | claimed);
            v.v.array = arrays_[from];  // moved: the variant owns it now
            // `held` refers to the slot's own shared_ptr, so the model must be taken over before
            // the slot is reset below. Open accesses move along with it, and an empty slot gives
            // an array tag with a null pointer.
            model.array = held;
            arrays_[from] = nullptr;
            array_models_[from].reset();
            break;
        }
        case 8:
        case 9: {
            static constexpr uint16_t kTargets[] = {CF_VT_STRING, CF_VT_I4, CF_VT_I8, CF_VT_UNKNOWN, CF_VT_ARRAY | CF_VT_STRING};
            const uint16_t target = kTargets[in_.below(5)];
            v.vt = static_cast<uint16_t>(CF_VT_BYREF | target);
            if (!in_.chance(24)) {
                switch (target) {
                case CF_VT_STRING: v.v.byref = &cell_text_; break;
                case CF_VT_UNKNOWN: v.v.byref = &cell_object_; break;
                case CF_VT_ARRAY | CF_VT_STRING: v.v.byref = &cell_array_; break;
                default: v.v.byref = &cell_number_; break;
                }
            }
            // Only the address is modelled, because the variant owns nothing behind it: clearing
            // must leave the cell alone, and copying must keep the same address.
            model.address = v.v.byref;
            break;
        }
        default:
            // A tag the library does not know: the harness's bits, owning nothing.
            v.vt = kUnknownTags[in_.below(8)];
            v.v.i8 = static_cast<int64_t>(in_.wide());
            model.raw = static_cast<uint64_t>(v.v.i8);
            break;
        }
        // Set once for all cases, after the switch, so that the model has the exact tag written to
        // the variant.
        model.vt = v.vt;
    }

    // Gives everything in a slot back: open accesses end first, so that the clear can go.
    void release_variant(int slot)
    {
        MValue& model = variant_models_[slot];
        // CfVariantClear refuses an unknown tag, so such a slot is emptied by initializing it
        // again. That loses nothing, since these payloads are plain bits that own nothing.
        if (!supported_tag(model.vt)) {
            (void)CfVariantInit(&variants_[slot]);
        } else {
            if (owns_array_value(model)) end_accesses(*model.array);
            expect(CfVariantClear(&variants_[slot]) == RESULT_OK, "CfVariantClear refused a variant it must release");
        }
        model = MValue{};
    }

    // Ends every open access on the array and on the arrays nested in it.
    void end_accesses(MArray& array)
    {
        // An open access can be ended only through the library's address of the array. Both access
        // steps see to that: array slots know it from creation or copying, and access_nested
        // records it before it raises the count.
        for (; array.accesses > 0; --array.accesses) {
            expect(array.real != nullptr && CfSafeArrayUnaccessData(array.real) == RESULT_OK, "an open access could not end");
        }
        if (array.vt != CF_VT_VARIANT) return;
        for (MValue& element : array.elements) {
            if (owns_array_value(element)) end_accesses(*element.array);
        }
    }

    // Opens an access on an array that an element of an array of variants owns (one held by
    // an array slot or by a variant slot), so that clearing, copying over and destroying must
    // refuse the whole outer array.
    void access_nested()
    {
        // Picks 0 to 2 are array slots and 3 to 6 are variant slots, so pick 5 means variant slot
        // 2. If the pick does not lead to an array of variants that owns at least one array, the
        // step ends without a change.
        const uint32_t pick = in_.below(kArrays + kVariants);
        CfSafeArray* outer = nullptr;
        std::shared_ptr<MArray> model;
        if (pick < kArrays) {
            outer = arrays_[pick];
            model = array_models_[pick];
        } else if (owns_array_value(variant_models_[pick - kArrays])) {
            outer = variants_[pick - kArrays].v.array;
            model = variant_models_[pick - kArrays].array;
        }
        if (model == nullptr || model->vt != CF_VT_VARIANT || model->elements.empty()) return;
        std::vector<std::size_t> nesting;
        for (std::size_t e = 0; e < model->elements.size(); ++e) {
            if (owns_array_value(model->elements[e])) nesting.push_back(e);
        }
        if (nesting.empty()) return;
        const std::size_t i = nesting[in_.below(static_cast<uint32_t>(std::min<std::size_t>(nesting.size(), 256)))];
        MValue& element = model->elements[i];
        void* data = nullptr;
        expect(CfSafeArrayAccessData(outer, &data) == RESULT_OK && data != nullptr, "an array of variants refused an access");
        // The inner address is read from the outer array's storage, which the model lists in the
        // same order, so index i means the same element on both sides. The outer access ends right
        // after, leaving just the inner array locked.
        CfSafeArray* inner = static_cast<CfVariant*>(data)[i].v.array;
        expect(CfSafeArrayUnaccessData(outer) == RESULT_OK, "an access could not end");
        void* inner_data = nullptr;
        expect(CfSafeArrayAccessData(inner, &inner_data) == RESULT_OK, "a nested array refused an access");
        // A nested array came into being as a copy inside the library, so its address may be
        // unknown until now. It is needed to end the access later, and from here on check_array
        // also verifies that the element keeps this very array.
        element.array->real = inner;
        ++element.array->accesses;
    }

    void init_variant()
    {
        const int slot = static_cast<int>(in_.below(kVariants));
        if (in_.chance(16)) {
            if (!bad(CfVariantInit(nullptr))) fail("CfVariantInit(null) did not refuse");
            return;
        }
        // Only over a value that owns nothing, or the test itself would leak it.
        const MValue& model = variant_models_[slot];
        // Initializing does not release anything, so a slot holding a string, a counted interface
        // pointer or an array is left alone. Null pointers, by-reference addresses and unknown
        // tags own nothing and may be overwritten.
        const bool owns = supported_tag(model.vt) && (model.vt & CF_VT_BYREF) == 0 &&
                          ((model.vt == CF_VT_STRING && model.text) || (interface_tag(model.vt) && model.object >= 0) ||
                           owns_array_value(model));
        if (owns) return;
        // The slot is filled with non-zero bytes first, so that a field CfVariantInit forgets to
        // write is seen. Its earlier content has no influence on the result.
        std::memset(&variants_[slot], 0xA5, sizeof(CfVariant));
        expect(CfVariantInit(&variants_[slot]) == RESULT_OK, "CfVariantInit failed");
        const CfVariant& v = variants_[slot];
        expect(v.vt == CF_VT_EMPTY && v.reserved[0] == 0 && v.reserved[1] == 0 && v.reserved[2] == 0 && v.v.i8 == 0,
               "CfVariantInit left other than an empty, zeroed variant");
        variant_models_[slot] = MValue{};
    }

    void clear_variant()
    {
        const int slot = static_cast<int>(in_.below(kVariants));
        if (in_.chance(16)) {
            if (!bad(CfVariantClear(nullptr))) fail("CfVariantClear(null) did not refuse");
            return;
        }
        MValue& model = variant_models_[slot];
        const CFRESULT actual = CfVariantClear(&variants_[slot]);
        // On a refusal the model stays as it is, so the check after the step also proves that the
        // variant was not partly released.
        if (!clears(model)) {
            if (!bad(actual)) fail("clearing tag " + hex(model.vt) + " gave " + result_name(actual));
            return;
        }
        if (actual != RESULT_OK) fail("clearing tag " + hex(model.vt) + " gave " + result_name(actual));
        model = MValue{};
    }

    // Stores `made` (the model of a new value) in a slot when the slot clears; the result the
    // library must give.
    static bool replaces(MValue& target, MValue made)
    {
        // A refusal leaves the target's model untouched. `made` comes by value, so it is complete
        // before the target changes, even when both came from the same slot.
        if (!clears(target)) return false;
        target = std::move(made);
        return true;
    }

    void copy_variant()
    {
        const int to = static_cast<int>(in_.below(kVariants));
        const int from = static_cast<int>(in_.below(kVariants));
        const uint32_t nulls = in_.below(16);
        CfVariant* target = nulls == 0 ? nullptr : &variants_[to];
        const CfVariant* source = nulls == 1 ? nullptr : &variants_[from];
        const CFRESULT actual = CfVariantCopy(target, source);
        const MValue& source_model = variant_models_[from];
        // This comes before the test for the same slot, so copying an unknown tag onto itself is
        // still refused.
        if (target == nullptr || source == nullptr || !supported_tag(source_model.vt)) {
            if (!bad(actual)) fail("bad input gave " + result_name(actual));
            return;
        }
        // Copying a slot onto itself succeeds and changes nothing, even when it owns an array with
        // an open access that would make clearing it fail. That is why clears is not asked here.
        if (to == from) {
            if (actual != RESULT_OK) fail("copying a variant onto itself gave " + result_name(actual));
            return;
        }
        const bool done = replaces(variant_models_[to], deep_copy(source_model));
        if (done ? actual != RESULT_OK : !bad(actual)) {
            fail("copying tag " + hex(source_model.vt) + " over tag " + hex(variant_models_[to].vt) + " gave " + result_name(actual));
        }
    }

    // What CfVariantChangeType to a string makes of a value, or nullopt when it refuses it.
    std::optional<std::optional<Text>> as_text(const MValue& value) const
    {
        switch (value.vt) {
        // The two layers of optional mean different things. A null handle returns a filled outer
        // optional holding nullopt, a successful conversion to a null string, whereas a bare
        // nullopt says the conversion is refused.
        case CF_VT_STRING: return value.text;
        case CF_VT_I4:
        case CF_VT_I8: return std::optional<Text>(decimal(value.number));
        case CF_VT_BYREF | CF_VT_STRING:
            if (value.address == nullptr) return std::nullopt;
            return cell_text_model_;
        default: return std::nullopt;
        }
    }

    void change_type()
    {
        const int to = static_cast<int>(in_.below(kVariants));
        const int from = static_cast<int>(in_.below(kVariants));
        const uint32_t nulls = in_.below(16);
        const uint16_t type = in_.chance(220) ? CF_VT_STRING : static_cast<uint16_t>(in_.unit());
        const auto flags = static_cast<uint16_t>(in_.chance(200) ? 0 : in_.unit());
        CfVariant* target = nulls == 0 ? nullptr : &variants_[to];
        const CfVariant* source = nulls == 1 ? nullptr : &variants_[from];
        const CFRESULT actual = CfVariantChangeType(target, source, flags, type);
        const auto text = as_text(variant_models_[from]);
        // The flags are missing from this condition on purpose of the model: whatever value they
        // have, the result must be the same.
        if (target == nullptr || source == nullptr || type != CF_VT_STRING || !text) {
            if (!bad(actual)) fail("converting tag " + hex(variant_models_[from].vt) + " to " + hex(type) + " gave " + result_name(actual));
            return;
        }
        MValue made;
        made.vt = CF_VT_STRING;
        made.text = *text;
        // `made` was built from a copy of the text, so converting a slot in place works like
        // converting into another one. The target must still be clearable, or the library has to
        // refuse and leave it unchanged.
        const bool done = replaces(variant_models_[to], made);
        if (done ? actual != RESULT_OK : !bad(actual)) {
            fail("converting tag " + hex(variant_models_[from].vt) + " gave " + result_name(actual));
        }
    }

    // ---- arrays

    void release_array(int slot)
    {
        if (array_models_[slot] != nullptr) {
            // Open accesses on the array or inside it end first, since each of them would make
            // CfSafeArrayDestroy refuse. An empty slot skips the call, because destroying a null
            // array counts as bad input.
            end_accesses(*array_models_[slot]);
            expect(CfSafeArrayDestroy(arrays_[slot]) == RESULT_OK, "CfSafeArrayDestroy refused an array it must destroy");
        }
        arrays_[slot] = nullptr;
        array_models_[slot].reset();
    }

    void create_array()
    {
        const int slot = static_cast<int>(in_.below(kArrays));
        // The list mixes types that arrays accept with some that they do not; element_type decides
        // below which answer is expected.
        static constexpr uint16_t kTypes[] = {CF_VT_STRING, CF_VT_STRING, CF_VT_VARIANT, CF_VT_VARIANT, CF_VT_I4,
                                              CF_VT_I8,     CF_VT_EMPTY,  CF_VT_UNKNOWN, 0x000C,        CF_VT_ARRAY | CF_VT_STRING};
        const uint16_t vt = kTypes[in_.below(10)];
        uint32_t dims = 0;
        switch (in_.below(8)) {
        case 0: dims = 0; break;
        // Gives 64, 65 or 66 dimensions, both sides of the limit of 64 that `valid` applies below.
        case 1: dims = 64 + in_.below(3); break;
        case 2:
        case 3: dims = 2 + in_.below(3); break;
        default: dims = 1; break;
        }
        const bool null_bounds = in_.chance(12);
        // Either few elements, or counts whose product no size holds (so that nothing huge is
        // ever allocated).
        const bool overflow = dims >= 3 && in_.chance(32);
        std::vector<CfSafeArrayBound> bounds(dims);
        std::size_t elements = dims > 0 ? 1 : 0;
        for (uint32_t d = 0; d < dims; ++d) {
            bounds[d].lower = lower_bound();
            if (overflow) {
                // Each of the first three counts is at least 2^31, so their product is at least
                // 2^93 and does not fit in 64 bits. A fourth dimension may have the count 0, the
                // case that zero_count sorts out below.
                bounds[d].count = d < 3 ? 0x80000000u | in_.word() : in_.below(3);
            } else if (dims <= 4) {
                // Keeps the product at 24 or less. With a first count of 5 the next may be at most
                // 24 / 5 = 4, and after 4 the third at most 24 / 20 = 1. Once a count is 0 the
                // product stays 0, and the test avoids dividing by it.
                const uint32_t room = static_cast<uint32_t>(elements == 0 ? kMostElements : kMostElements / elements);
                bounds[d].count = in_.below(room + 1);
                elements *= bounds[d].count;
            } else {
                bounds[d].count = 1;
            }
        }
        CfSafeArray* made = CfSafeArrayCreate(vt, dims, null_bounds ? nullptr : bounds.data());
        // Bounds may be null for zero dimensions alone, where there is nothing to read.
        const bool valid = element_type(vt) && dims <= 64 && (dims == 0 || !null_bounds);
        // A product with a zero count but more elements before it than any size holds may
        // be refused or made empty; every other overflow is refused.
        bool zero_count = false;
        for (const CfSafeArrayBound& bound : bounds) zero_count = zero_count || bound.count == 0;
        if (!valid || (overflow && !zero_count)) {
            if (made != nullptr) {
                (void)CfSafeArrayDestroy(made);
                fail("made an array of element type " + hex(vt) + " with " + std::to_string(dims) + " dimensions");
            }
            return;
        }
        if (made == nullptr) {
            // Reached for an overflowing product that contains a zero count, where a refusal is as
            // good as an empty array.
            if (overflow) return;
            fail("made no array of element type " + hex(vt) + " with " + std::to_string(dims) + " dimensions");
        }
        // The slot's old array goes only now that a new one exists, so a refused creation leaves
        // the slot as it was.
        release_array(slot);
        auto model = std::make_shared<MArray>();
        model->vt = vt;
        model->dims = dims;
        model->bounds = bounds;
        model->elements.resize(overflow ? 0 : element_count(dims, bounds));
        // Elements of an array of variants start out empty. Those of other arrays carry the
        // array's type with the defaults of the model, zero or a null handle, which is what fresh
        // storage must read back as.
        for (MValue& element : model->elements) element.vt = vt == CF_VT_VARIANT ? CF_VT_EMPTY : vt;
        model->real = made;
        arrays_[slot] = made;
        array_models_[slot] = model;
    }

    int32_t lower_bound()
    {
        switch (in_.below(8)) {
        case 0:
        case 1: return 0;
        case 2: return 1;
        case 3: return -2;
        // Lower bounds this close to the top let a dimension reach past the largest int32_t, which
        // is why indices_for and position_of calculate in 64 bits.
        case 4: return std::numeric_limits<int32_t>::max() - static_cast<int32_t>(in_.below(3));
        case 5: return std::numeric_limits<int32_t>::min();
        default: return static_cast<int32_t>(in_.word());
        }
    }

    void destroy_array()
    {
        const int slot = static_cast<int>(in_.below(kArrays));
        const CFRESULT actual = CfSafeArrayDestroy(arrays_[slot]);
        const std::shared_ptr<MArray>& model = array_models_[slot];
        // An empty slot passes null, which is refused like an array that is still in use. The
        // access may also be open on a nested array; then nothing of the outer array may be
        // destroyed.
        if (model == nullptr || accessed_anywhere(*model)) {
            if (!bad(actual)) fail("destroying an absent or accessed array gave " + result_name(actual));
            return;
        }
        if (actual != RESULT_OK) fail("returned " + result_name(actual));
        arrays_[slot] = nullptr;
        array_models_[slot].reset();
    }

    void access()
    {
        const int slot = static_cast<int>(in_.below(kArrays));
        const bool null_data = in_.chance(12);
        // An address that a refused call has to leave in place. It also differs from null, which a
        // successful access to an array without elements returns.
        void* data = &cell_number_;
        const CFRESULT actual = CfSafeArrayAccessData(arrays_[slot], null_data ? nullptr : &data);
        if (array_models_[slot] == nullptr || null_data) {
            if (!bad(actual)) fail("bad input gave " + result_name(actual));
            expect(data == &cell_number_, "a refused access changed its output");
            return;
        }
        if (actual != RESULT_OK) fail("returned " + result_name(actual));
        // Accesses nest: opening one on an array that already has some must succeed, and each
        // needs its own CfSafeArrayUnaccessData.
        ++array_models_[slot]->accesses;
        expect((data == nullptr) == array_models_[slot]->elements.empty(), "the storage is null exactly when there are no elements");
    }

    void unaccess()
    {
        const int slot = static_cast<int>(in_.below(kArrays));
        const CFRESULT actual = CfSafeArrayUnaccessData(arrays_[slot]);
        if (array_models_[slot] == nullptr || array_models_[slot]->accesses == 0) {
            if (!bad(actual)) fail("ending an access that is not open gave " + result_name(actual));
            return;
        }
        if (actual != RESULT_OK) fail("returned " + result_name(actual));
        --array_models_[slot]->accesses;
    }

    void describe()
    {
        const int slot = static_cast<int>(in_.below(kArrays));
        // Values 0 and 1 take away one output of CfSafeArrayGetBounds and 2 takes away that of
        // CfSafeArrayGetVartype; the rest are proper calls.
        const uint32_t nulls = in_.below(8);
        uint32_t dims = 99;
        const CfSafeArrayBound* bounds = nullptr;
        uint16_t vt = 0xBEEF;
        const CFRESULT got_bounds = CfSafeArrayGetBounds(arrays_[slot], nulls == 0 ? nullptr : &dims, nulls == 1 ? nullptr : &bounds);
        const CFRESULT got_type = CfSafeArrayGetVartype(arrays_[slot], nulls == 2 ? nullptr : &vt);
        if (array_models_[slot] == nullptr || nulls <= 1) {
            if (!bad(got_bounds)) fail("CfSafeArrayGetBounds on bad input gave " + result_name(got_bounds));
            // With one output missing, the other one must stay unwritten too.
            expect(dims == 99 && bounds == nullptr, "a refused CfSafeArrayGetBounds changed its outputs");
        }
        if (array_models_[slot] == nullptr || nulls == 2) {
            if (!bad(got_type)) fail("CfSafeArrayGetVartype on bad input gave " + result_name(got_type));
            expect(vt == 0xBEEF, "a refused CfSafeArrayGetVartype changed its output");
        }
        // The successful answers are checked with every slot after the step.
    }

    // The indices of an element: mostly one inside the bounds, sometimes one just outside.
    std::vector<int32_t> indices_for(const MArray& array, bool& inside)
    {
        // With zero dimensions the loop does not run and this stays true, so the caller has to
        // test separately for an array without elements.
        inside = true;
        std::vector<int32_t> indices(array.dims);
        for (uint32_t d = 0; d < array.dims; ++d) {
            const CfSafeArrayBound bound = array.bounds[d];
            const int64_t lower = bound.lower;
            // With the lower bound -2 and the count 5 this gives -2 to 2. An empty dimension gives
            // its lower bound, which the test below rightly calls outside. At most the first 256
            // positions are reached this way.
            int64_t index = lower + (bound.count > 0 ? in_.below(bound.count > 255 ? 256 : bound.count) : 0);
            switch (in_.below(16)) {
            case 0: index = lower - 1; break;
            case 1: index = lower + bound.count; break;
            case 2: index = static_cast<int32_t>(in_.word()); break;
            default: break;
            }
            // An index that does not fit the parameter type falls back to the lower bound. With
            // the lower bound 2147483647 and the count 3, the last two positions cannot be
            // expressed at all.
            if (index < std::numeric_limits<int32_t>::min() || index > std::numeric_limits<int32_t>::max()) {
                index = lower;
            }
            // Worked out from the final index and not from the case chosen, because a random index
            // or the fallback may land inside the bounds after all.
            inside = inside && index >= lower && index < lower + static_cast<int64_t>(bound.count);
            indices[d] = static_cast<int32_t>(index);
        }
        return indices;
    }

    // The first dimension varies fastest. With counts 3 and 2, lower bounds 0 and 1 and the
    // indices 2, 2 the position is 2 * 1 + (2 - 1) * 3 = 5, the last of six. The indices must lie
    // inside the bounds, which the caller has checked.
    static std::size_t position_of(const MArray& array, const std::vector<int32_t>& indices)
    {
        std::size_t position = 0;
        std::size_t stride = 1;
        for (uint32_t d = 0; d < array.dims; ++d) {
            position += static_cast<std::size_t>(static_cast<int64_t>(indices[d]) - array.bounds[d].lower) * stride;
            stride *= array.bounds[d].count;
        }
        return position;
    }

    // What an element of this type makes of a value, or nullopt when it refuses it.
    std::optional<MValue> converted(uint16_t element, const MValue& value) const
    {
        MValue out;
        out.vt = element;
        switch (element) {
        case CF_VT_I4:
            // A 64-bit integer is accepted when its value fits: 2147483647 is stored, 2147483648
            // is refused and not cut down.
            if (value.vt == CF_VT_I4 ||
                (value.vt == CF_VT_I8 && value.number >= std::numeric_limits<int32_t>::min() &&
                 value.number <= std::numeric_limits<int32_t>::max())) {
                out.number = value.number;
                return out;
            }
            return std::nullopt;
        case CF_VT_I8:
            if (value.vt != CF_VT_I4 && value.vt != CF_VT_I8) return std::nullopt;
            out.number = value.number;
            return out;
        case CF_VT_STRING: {
            // String elements accept exactly what CfVariantChangeType turns into a string, so an
            // integer is stored as its decimal text and a null handle stays null.
            const auto text = as_text(value);
            if (!text) return std::nullopt;
            out.text = *text;
            return out;
        }
        case CF_VT_VARIANT:
            if (!supported_tag(value.vt)) return std::nullopt;
            // An array of variants keeps the value's own tag, unconverted, and gets a copy of any
            // array in it. This is the way arrays come to be nested.
            return deep_copy(value);
        default:
            return std::nullopt;
        }
    }

    void put_element()
    {
        const int slot = static_cast<int>(in_.below(kArrays));
        const int from = static_cast<int>(in_.below(kVariants));
        // Sometimes the value is an array slot's array, lent through a variant of the run's own
        // (the array may be the target itself), so that arrays nest without a detour.
        const int lent = in_.chance(64) ? static_cast<int>(in_.below(kArrays)) : -1;
        CfVariant lending{};
        MValue lending_model;
        // Lending an empty slot leaves both the variant and its model empty, which is still a
        // valid value for an array of variants.
        if (lent >= 0 && array_models_[lent] != nullptr) {
            lending.vt = lending_model.vt = static_cast<uint16_t>(CF_VT_ARRAY | array_models_[lent]->vt);
            // The array still belongs to its slot. The lending variant is not cleared at the end
            // of the step, as that would destroy the slot's array.
            lending.v.array = arrays_[lent];
            lending_model.array = array_models_[lent];
        }
        CfVariant* value_variant = lent >= 0 ? &lending : &variants_[from];
        const MValue& value = lent >= 0 ? lending_model : variant_models_[from];
        const uint32_t nulls = in_.below(16);
        // Tested before the library is called, so a value that is too large is skipped on both
        // sides. The 257 passed as the limit lets the count go just past the 256 allowed.
        if (nodes_in(value, kMostNodesPut + 1) > kMostNodesPut) return;
        const std::shared_ptr<MArray> model = array_models_[slot];
        bool inside = false;
        std::vector<int32_t> indices = model != nullptr ? indices_for(*model, inside) : std::vector<int32_t>{};
        indices.push_back(0);  // so that an array without dimensions still gets an address
        const CFRESULT actual = CfSafeArrayPutElement(arrays_[slot], nulls == 0 ? nullptr : indices.data(),
                                                      nulls == 1 ? nullptr : value_variant);
        std::optional<MValue> made;
        // All of these must hold before the model expects success. Open accesses on the target
        // array are not among them: storing into an array that is being accessed has to work.
        if (model != nullptr && nulls > 1 && inside && !model->elements.empty()) made = converted(model->vt, value);
        if (!made) {
            if (!bad(actual)) fail("storing tag " + hex(value.vt) + " gave " + result_name(actual));
            return;
        }
        MValue& element = model->elements[position_of(*model, indices)];
        // A variant element has to be clearable, so an open access on the array nested in it
        // refuses the store; other element types have no such obstacle. `made` is already a
        // separate copy, so an array stored into its own element contains its earlier state and no
        // cycle arises.
        const bool done = model->vt != CF_VT_VARIANT ? (element = *made, true) : replaces(element, *made);
        if (done ? actual != RESULT_OK : !bad(actual)) {
            fail("storing tag " + hex(value.vt) + " in an array of " + hex(model->vt) + " gave " + result_name(actual));
        }
    }

    void copy_array()
    {
        const int from = static_cast<int>(in_.below(kArrays));
        const int to = static_cast<int>(in_.below(kArrays));
        const bool null_out = in_.chance(12);
        // The cell's array serves as the mark for an untouched output, as it is a real address
        // that no copy can return.
        CfSafeArray* out = cell_array_;
        const CFRESULT actual = CfSafeArrayCopy(arrays_[from], null_out ? nullptr : &out);
        if (array_models_[from] == nullptr || null_out) {
            if (!bad(actual)) fail("bad input gave " + result_name(actual));
            expect(out == cell_array_, "a refused copy changed its output");
            return;
        }
        if (actual != RESULT_OK) fail("returned " + result_name(actual));
        expect(out != nullptr && out != arrays_[from], "the copy is no array of its own");
        // The source's model is copied before the target slot is released, because both may be the
        // same slot. Open accesses on the source do not hinder the copy and are not carried over
        // to it.
        std::shared_ptr<MArray> copy = deep_copy(*array_models_[from]);
        copy->real = out;
        release_array(to);
        arrays_[to] = out;
        array_models_[to] = copy;
    }

    // ---- checks

    void check_all()
    {
        std::vector<int> references(kObjects, 1);  // the run's own
        // Arrays are counted through what the slots own, nested ones included, so a copy the
        // library made and forgot shows up as a surplus even though no slot can reach it.
        int arrays = 0;
        for (int i = 0; i < kStrings; ++i) check_string(strings_[i], string_models_[i], "string slot " + std::to_string(i));
        for (int i = 0; i < kVariants; ++i) {
            check_value(variants_[i], variant_models_[i], "variant slot " + std::to_string(i));
            count_in(variant_models_[i], references, arrays);
        }
        for (int i = 0; i < kArrays; ++i) {
            // Handle and model have to be null together; the checks below would otherwise pass a
            // null array to the library or read a missing model.
            expect((arrays_[i] == nullptr) == (array_models_[i] == nullptr), "an array slot's array is not the model's");
            if (array_models_[i] != nullptr) {
                check_array(arrays_[i], *array_models_[i], "array slot " + std::to_string(i));
                count_in(*array_models_[i], references, arrays);
            }
        }
        if (CfDebugLiveArrays() != arrays_before_ + static_cast<uint32_t>(arrays)) {
            fail(std::to_string(CfDebugLiveArrays() - arrays_before_) + " arrays alive, the model holds " + std::to_string(arrays));
        }
        for (int i = 0; i < kObjects; ++i) {
            if (objects_[i]->references() != static_cast<uint32_t>(references[i])) {
                fail("object " + std::to_string(i) + " holds " + std::to_string(objects_[i]->references()) +
                     " references, the model counts " + std::to_string(references[i]));
            }
        }
    }

    static void check_string(CFSTR s, const std::optional<Text>& model, const std::string& what)
    {
        if ((s == nullptr) != !model) fail(what + ": a string where the model has none, or none where it has one");
        if (s == nullptr) return;
        // The length is compared first, so the comparison of memory runs over equally long texts.
        // It goes by count and thus sees units after an embedded zero; the unit after the text
        // must be zero as well.
        if (CfStringLen(s) != model->size() || std::memcmp(s, model->data(), model->size() * sizeof(CfChar)) != 0 ||
            s[model->size()] != 0) {
            fail(what + ": holds " + shown(text_of(s)) + ", the model " + shown(*model));
        }
        // Just the lower limit is checked, which leaves the library free to share one string among
        // several holders.
        expect(CfStringRefCount(s) >= 1, "a live string has no holder");
    }

    void check_value(const CfVariant& v, const MValue& model, const std::string& what)
    {
        if (v.vt != model.vt) fail(what + ": tag " + hex(v.vt) + ", the model " + hex(model.vt));
        // Unknown tags are handled first because some carry the same bits as the tags tested
        // below, and their payloads must not be followed as pointers.
        if (!supported_tag(model.vt)) {
            if (static_cast<uint64_t>(v.v.i8) != model.raw) fail(what + ": the payload of an unknown tag changed");
            return;
        }
        // Tested before the array bit, since a by-reference array has both: its payload is the
        // address of a cell, not an array.
        if ((model.vt & CF_VT_BYREF) != 0) {
            if (v.v.byref != model.address) fail(what + ": a by-reference address changed");
            return;
        }
        if ((model.vt & CF_VT_ARRAY) != 0) {
            if ((v.v.array == nullptr) != (model.array == nullptr)) fail(what + ": an array where the model has none, or none where it has one");
            if (model.array != nullptr) check_array(v.v.array, *model.array, what);
            return;
        }
        switch (model.vt) {
        case CF_VT_I4:
            if (v.v.i4 != model.number) fail(what + ": holds " + std::to_string(v.v.i4) + ", the model " + std::to_string(model.number));
            break;
        case CF_VT_I8:
            if (v.v.i8 != model.number) fail(what + ": holds " + std::to_string(v.v.i8) + ", the model " + std::to_string(model.number));
            break;
        case CF_VT_STRING: check_string(v.v.str, model.text, what); break;
        case CF_VT_UNKNOWN:
        case CF_VT_OBJECT: {
            const void* expected = model.object >= 0 ? static_cast<ICfUnknown*>(objects_[model.object]) : nullptr;
            if (v.v.unk != expected) fail(what + ": holds another interface pointer than the model");
            break;
        }
        default: break;
        }
    }

    void check_array(CfSafeArray* a, const MArray& model, const std::string& what)
    {
        // A null `real` means that the model does not know the address, as for arrays the library
        // copied into an element, and then any array with the right content passes.
        if (model.real != nullptr && a != model.real) fail(what + ": another array than the model's");
        uint16_t vt = 0;
        uint32_t dims = 0;
        const CfSafeArrayBound* bounds = nullptr;
        expect(CfSafeArrayGetVartype(a, &vt) == RESULT_OK && CfSafeArrayGetBounds(a, &dims, &bounds) == RESULT_OK,
               "a live array refused to describe itself");
        if (vt != model.vt || dims != model.dims) {
            fail(what + ": element type " + hex(vt) + " with " + std::to_string(dims) + " dimensions, the model " + hex(model.vt) +
                 " with " + std::to_string(model.dims));
        }
        expect((bounds == nullptr) == (dims == 0), "an array's bounds are null exactly when it has no dimensions");
        for (uint32_t d = 0; d < dims; ++d) {
            if (bounds[d].count != model.bounds[d].count || bounds[d].lower != model.bounds[d].lower) {
                fail(what + ": the bounds of dimension " + std::to_string(d) + " changed");
            }
        }
        void* data = nullptr;
        // This access is opened on top of those the model counts and ends after the loop. Nested
        // arrays are checked while it is open, and none of it must disturb a later step.
        expect(CfSafeArrayAccessData(a, &data) == RESULT_OK, "a live array refused an access");
        expect((data == nullptr) == model.elements.empty(), "an array's storage is null exactly when it has no elements");
        for (std::size_t i = 0; i < model.elements.size(); ++i) {
            const MValue& element = model.elements[i];
            const std::string at = what + " element " + std::to_string(i);
            // The storage holds bare values for typed arrays and whole variants otherwise, so the
            // array's own type decides how it is read. Elements lie one after the other in the
            // order position_of computes.
            switch (model.vt) {
            case CF_VT_I4:
                if (static_cast<const int32_t*>(data)[i] != element.number) fail(at + ": another integer than the model's");
                break;
            case CF_VT_I8:
                if (static_cast<const int64_t*>(data)[i] != element.number) fail(at + ": another integer than the model's");
                break;
            case CF_VT_STRING: check_string(static_cast<const CFSTR*>(data)[i], element.text, at); break;
            default: check_value(static_cast<const CfVariant*>(data)[i], element, at); break;
            }
        }
        expect(CfSafeArrayUnaccessData(a) == RESULT_OK, "an access could not end");
    }

    ByteStream& in_;
    TextSource texts_{8};
    CFSTR strings_[kStrings] = {};
    std::optional<Text> string_models_[kStrings];
    CfVariant variants_[kVariants];
    MValue variant_models_[kVariants];
    CfSafeArray* arrays_[kArrays] = {};
    std::shared_ptr<MArray> array_models_[kArrays];
    CountingObject* objects_[kObjects] = {};
    // The cells are what by-reference variants point at. They belong to the run, stay at the same
    // addresses throughout and keep their content, so a change seen through a variant would be the
    // library's doing.
    CFSTR cell_text_ = nullptr;
    std::optional<Text> cell_text_model_;
    int64_t cell_number_ = 0x0102030405060708;
    ICfUnknown* cell_object_ = nullptr;
    CfSafeArray* cell_array_ = nullptr;
    uint32_t arrays_before_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both counters are read before the run makes anything, the cell included. Comparing with
    // these values and not with zero tolerates strings and arrays that were alive before this
    // input.
    const uint32_t strings = CfDebugLiveStrings();
    const uint32_t arrays = CfDebugLiveArrays();
    {
        ByteStream in(data, size);
        // The run keeps a reference to the stream, so the stream is declared first and outlives
        // it. The inner block ends the run before the counters are read again.
        CoreRun run(in);
        run.run();
        // The slots hold raw library handles that the run has no destructor to free, so this call
        // has to follow run() for the counters below to come out even.
        run.release();
    }
    set_step("the end of the run", kMostSteps);
    // Catches what the checks of the slots cannot see: strings have no live count in check_all, so
    // one that was leaked during a step first shows up here.
    if (CfDebugLiveStrings() != strings || CfDebugLiveArrays() != arrays) {
        fail("live counters changed over the run: strings " + std::to_string(strings) + " -> " +
             std::to_string(CfDebugLiveStrings()) + ", arrays " + std::to_string(arrays) + " -> " +
             std::to_string(CfDebugLiveArrays()));
    }
    expect(CountingObject::live() == 0, "an interface object was not released");
    return 0;
}

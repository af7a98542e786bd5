/*
 * Builds a fixed set of strings, arrays, variants and critical sections for calls under test, and
 * renders all of it as text. Taking one snapshot before a call and one after turns "nothing was
 * changed" into a comparison of two strings. The out-parameters start with recognisable marks, so
 * the text shows whether they were written, and the destructor uses the same marks to tell what it
 * has to give back.
 */
#include "scene.h"

#include <cstdio>

#include "checks.h"

namespace core_tests {

namespace {

// Marks are addresses that nothing owns; they are compared, never followed.
char mark_storage[5];
// Each mark is the address of a different byte, so a value written to the wrong out-parameter
// shows as well.
CFSTR string_mark()
{
    return reinterpret_cast<CFSTR>(&mark_storage[0]);
}
CfSafeArray* array_mark()
{
    return reinterpret_cast<CfSafeArray*>(&mark_storage[1]);
}

std::string raw(const void* p)
{
    char text[24];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Prints tag, reserved fields and payload as bare bits and follows nothing, so it also works for a
// variant with an unsupported tag or a null reference.
std::string raw(const CfVariant& v)
{
    char text[64];
    std::snprintf(text, sizeof text, "[%04x %04x %04x %04x %016llx]", v.vt, v.reserved[0], v.reserved[1],
                  v.reserved[2], static_cast<unsigned long long>(v.v.i8));
    return text;
}

}  // namespace

Scene::Scene() : blank{&mark_storage[4]}, out_string(string_mark()), out_array(array_mark()), out_data(&mark_storage[2]),
                 out_bounds(reinterpret_cast<const CfSafeArrayBound*>(&mark_storage[3]))
{
    text = CfCreateString(u"sample");
    held = string_variant(CfCreateString(u"held"));

    const CfSafeArrayBound three{3, -1};
    numbers = CfSafeArrayCreate(CF_VT_I4, 1, &three);
    for (int32_t i = -1; i <= 1; ++i) {
        // Gives 10, 20 and 30 for the indices -1, 0 and 1.
        const CfVariant value = int32_variant(20 + 10 * i);
        (void)CfSafeArrayPutElement(numbers, &i, &value);
    }

    const CfSafeArrayBound two{2, 0};
    names = CfSafeArrayCreate(CF_VT_STRING, 1, &two);
    const int32_t first = 0;
    // The array takes its own share, so this one is cleared after the put. Index 1 is left alone
    // and stays null.
    CfVariant a = string_variant(CfCreateString(u"a"));
    (void)CfSafeArrayPutElement(names, &first, &a);
    (void)CfVariantClear(&a);

    CfSafeArray* inner = CfSafeArrayCreate(CF_VT_VARIANT, 1, &three);
    // `held` and `numbers` are borrowed here and `parts` is not cleared. The elements of `inner`
    // are separate shares or copies, so the destructor can release all three on their own.
    const CfVariant parts[] = {held, array_variant(numbers), int64_variant(-1)};
    for (int32_t i = -1; i <= 1; ++i) (void)CfSafeArrayPutElement(inner, &i, &parts[i + 1]);
    boxed = array_variant(inner);

    odd.vt = 0x0007;
    odd.v.i8 = 0x0102030405060708;
    dangling = by_reference(CF_VT_STRING, nullptr);
    out_variant = int32_variant(77);
}

Scene::~Scene()
{
    (void)CfDestroyString(text);
    (void)CfVariantClear(&held);
    (void)CfVariantClear(&boxed);
    (void)CfVariantClear(&out_variant);
    (void)CfSafeArrayDestroy(numbers);
    (void)CfSafeArrayDestroy(names);
    // What a successful call handed out belongs to the scene as well.
    if (out_string != string_mark()) (void)CfDestroyString(out_string);
    if (out_array != array_mark()) (void)CfSafeArrayDestroy(out_array);
    // Both sections began without being initialised; a changed `impl` means that a call did
    // initialise them and that they have to be deleted.
    if (idle.impl != nullptr) (void)CfDeleteCriticalSection(&idle);
    if (blank.impl != &mark_storage[4]) (void)CfDeleteCriticalSection(&blank);
}

std::string snapshot(const Scene& scene)
{
    std::string out;
    out += "text " + describe(scene.text, Detail::identity) + "\n";
    out += "held " + describe(scene.held, Detail::identity) + "\n";
    out += "boxed " + describe(scene.boxed, Detail::identity) + "\n";
    out += "odd " + raw(scene.odd) + "\n";
    out += "dangling " + raw(scene.dangling) + "\n";
    out += "numbers " + describe(scene.numbers, Detail::identity) + "\n";
    out += "names " + describe(scene.names, Detail::identity) + "\n";
    out += "idle " + raw(scene.idle.impl) + "\n";
    out += "blank " + raw(scene.blank.impl) + "\n";
    out += "out_string " + raw(scene.out_string) + "\n";
    out += "out_variant " + raw(scene.out_variant) + "\n";
    out += "out_array " + raw(scene.out_array) + "\n";
    out += "out_data " + raw(scene.out_data) + "\n";
    out += "out_dims " + std::to_string(scene.out_dims) + "\n";
    out += "out_bounds " + raw(scene.out_bounds) + "\n";
    out += "out_vt " + std::to_string(scene.out_vt) + "\n";
    out += "out_order " + std::to_string(scene.out_order) + "\n";
    out += "out_size " + std::to_string(scene.out_size) + "\n";
    // The buffer has no closing zero, so its length is passed along; without it the read would run
    // past the end.
    out += "buffer " + std::string(scene.buffer, sizeof scene.buffer) + "\n";
    // The totals also catch an object that was created or lost without leaving a trace in the
    // scene.
    out += "live strings " + std::to_string(CfDebugLiveStrings()) + ", arrays " + std::to_string(CfDebugLiveArrays());
    return out;
}

}  // namespace core_tests

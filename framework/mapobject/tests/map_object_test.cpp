// The map object on its own: access by index and by name on empty and filled objects, what
// it refuses, its identity rules, the independence of what it hands out, and its lifetime.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "framework/mapobject/map_object.h"
#include "tests/support/component_host.h"

using support::Str;
using VizAru::CCfString;

namespace {

// Entries put in any order; the object orders them by the framework's comparison.
cf::com_ptr<ICfMapStringToVariant> object_of(const std::vector<std::pair<CCfString, CfVariant>>& entries)
{
    VizAru::CCfMapStringToVariant building;
    for (const auto& [name, value] : entries) building.put(name, value);
    return building.make_object();
}

uint32_t references_of(ICfUnknown* object)
{
    const uint32_t now = object->AddRef();
    object->Release();
    return now - 1;
}

class MapObjectTest : public support::ComponentTest {
protected:
    void SetUp() override
    {
        support::ComponentTest::SetUp();
        CfVariant text = support::string_variant(u"text");
        filled = object_of({{CCfString::from_text(u"b"), support::integer_variant(2)},
                            {CCfString::from_text(u"a"), text},
                            {CCfString(), support::integer_variant(0)},
                            {CCfString::from_text(u"B"), support::integer_variant(-2)}});
        (void)CfVariantClear(&text);
        empty = object_of({});
    }
    void TearDown() override
    {
        filled.reset();
        empty.reset();
        support::ComponentTest::TearDown();
    }
    cf::com_ptr<ICfMapStringToVariant> filled;  // "" 0, "B" -2, "a" "text", "b" 2
    cf::com_ptr<ICfMapStringToVariant> empty;
};

TEST_F(MapObjectTest, EmptyObjectHasNothingAtAnyIndexOrName)
{
    uint32_t count = 7;
    EXPECT_EQ(empty->GetCount(&count), RESULT_OK);
    EXPECT_EQ(count, 0u);
    for (const uint32_t index : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        cf::unique_variant value;
        value->vt = CF_VT_I4;
        value->v.i4 = 42;
        EXPECT_EQ(empty->GetAt(index, value.get()), RESULT_FAIL);
        EXPECT_EQ(value->v.i4, 42);
        CfVariant* address = nullptr;
        EXPECT_EQ(empty->GetAtRef(index, &address), RESULT_FAIL);
        EXPECT_EQ(address, nullptr);
        CFSTR name = nullptr;
        EXPECT_EQ(empty->GetNameAt(index, &name), RESULT_FAIL);
        EXPECT_EQ(name, nullptr);
    }
    bool found = true;
    EXPECT_EQ(empty->Contains(Str(u"a"), &found), RESULT_OK);
    EXPECT_FALSE(found);
    EXPECT_EQ(empty->Contains(Str(u""), &found), RESULT_OK);
    EXPECT_FALSE(found);
    cf::unique_variant value;
    EXPECT_EQ(empty->Lookup(Str(u"a"), value.get()), RESULT_FAIL);
    EXPECT_EQ(value.vt(), CF_VT_EMPTY);
}

TEST_F(MapObjectTest, EntriesAreInTheFrameworksOrderAndEndAtTheCount)
{
    uint32_t count = 0;
    ASSERT_EQ(filled->GetCount(&count), RESULT_OK);
    ASSERT_EQ(count, 4u);
    struct Case {
        std::u16string name;
        int32_t number;  // -99: the string "text"
    };
    const Case cases[] = {{u"", 0}, {u"B", -2}, {u"a", -99}, {u"b", 2}};
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        cf::unique_string name;
        ASSERT_EQ(filled->GetNameAt(i, name.put()), RESULT_OK);
        ASSERT_TRUE(name) << "an empty holder is named by a new string of length 0";
        EXPECT_EQ(support::text_of(name.get()), cases[i].name);
        cf::unique_variant value;
        ASSERT_EQ(filled->GetAt(i, value.get()), RESULT_OK);
        CfVariant* own = nullptr;
        ASSERT_EQ(filled->GetAtRef(i, &own), RESULT_OK);
        CfVariant* again = nullptr;
        ASSERT_EQ(filled->GetAtRef(i, &again), RESULT_OK);
        EXPECT_EQ(own, again) << "GetAtRef hands out the entry's own value";
        if (cases[i].number == -99) {
            ASSERT_EQ(value.vt(), CF_VT_STRING);
            EXPECT_EQ(support::text_of(value->v.str), u"text");
            EXPECT_EQ(own->vt, CF_VT_STRING);
        } else {
            ASSERT_EQ(value.vt(), CF_VT_I4);
            EXPECT_EQ(value->v.i4, cases[i].number);
            EXPECT_EQ(own->v.i4, cases[i].number);
        }
        bool found = false;
        EXPECT_EQ(filled->Contains(Str(cases[i].name), &found), RESULT_OK);
        EXPECT_TRUE(found);
        cf::unique_variant looked_up;
        EXPECT_EQ(filled->Lookup(Str(cases[i].name), looked_up.get()), RESULT_OK);
        EXPECT_EQ(looked_up.vt(), value.vt());
    }
    // The count is the first index that fails.
    cf::unique_variant value;
    CfVariant* own = nullptr;
    CFSTR name = nullptr;
    EXPECT_EQ(filled->GetAt(count, value.get()), RESULT_FAIL);
    EXPECT_EQ(filled->GetAtRef(count, &own), RESULT_FAIL);
    EXPECT_EQ(filled->GetNameAt(count, &name), RESULT_FAIL);
    EXPECT_EQ(name, nullptr);
}

TEST_F(MapObjectTest, NamesAreMatchedExactly)
{
    struct Case {
        const char16_t* name;
        bool found;
    };
    const Case cases[] = {{u"a", true}, {u"A", false}, {u"b ", false}, {u"aa", false}, {u"C", false}, {u"\uFFFF", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(support::utf8(c.name));
        bool found = !c.found;
        EXPECT_EQ(filled->Contains(Str(c.name), &found), RESULT_OK);
        EXPECT_EQ(found, c.found);
        cf::unique_variant value;
        value->vt = CF_VT_I4;
        value->v.i4 = 42;
        EXPECT_EQ(filled->Lookup(Str(c.name), value.get()), c.found ? RESULT_OK : RESULT_FAIL);
        if (!c.found) {
            EXPECT_EQ(value->v.i4, 42) << "a failed Lookup leaves the caller's variant as it was";
        }
    }
}

TEST_F(MapObjectTest, BadArgumentsFailAndChangeNothing)
{
    struct Case {
        const char* what;
        std::function<CFRESULT(ICfMapStringToVariant&)> call;
    };
    const Case cases[] = {
        {"GetCount without count", [](ICfMapStringToVariant& m) { return m.GetCount(nullptr); }},
        {"GetAt without variant", [](ICfMapStringToVariant& m) { return m.GetAt(0, nullptr); }},
        {"GetAtRef without variable", [](ICfMapStringToVariant& m) { return m.GetAtRef(0, nullptr); }},
        {"GetNameAt without variable", [](ICfMapStringToVariant& m) { return m.GetNameAt(0, nullptr); }},
        {"Contains without name", [](ICfMapStringToVariant& m) {
             bool found = true;
             const CFRESULT r = m.Contains(nullptr, &found);
             return found ? r : RESULT_OK;
         }},
        {"Contains without boolean", [](ICfMapStringToVariant& m) { return m.Contains(Str(u"a"), nullptr); }},
        {"Lookup without name", [](ICfMapStringToVariant& m) {
             cf::unique_variant value;
             const CFRESULT r = m.Lookup(nullptr, value.get());
             return value.vt() == CF_VT_EMPTY ? r : RESULT_OK;
         }},
        {"Lookup without variant", [](ICfMapStringToVariant& m) { return m.Lookup(Str(u"a"), nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(*filled), RESULT_FAIL);
        EXPECT_EQ(c.call(*empty), RESULT_FAIL);
    }
    EXPECT_EQ(references_of(filled.get()), 1u);
}

TEST_F(MapObjectTest, QueryInterfaceAnswersTheThreeIdentifiersWithOnePointer)
{
    for (const CfGuid* iid : {&IID_ICfUnknown, &IID_ICfArrayVariant, &IID_ICfMapStringToVariant}) {
        void* out = nullptr;
        ASSERT_EQ(filled->QueryInterface(iid, &out), RESULT_OK);
        EXPECT_EQ(out, static_cast<void*>(filled.get()));
        EXPECT_EQ(references_of(filled.get()), 2u);
        static_cast<ICfUnknown*>(out)->Release();
    }
    EXPECT_EQ(filled->QueryInterface(&IID_ICfMapStringToVariant, nullptr), RESULT_NULL_POINTER);
    EXPECT_EQ(references_of(filled.get()), 1u);
}

TEST_F(MapObjectTest, QueryInterfaceRefusesEveryOtherIdentifier)
{
    std::vector<CfGuid> others = {IID_IUserProfileComponent, IID_ICfComponentLifecycle, IID_IUserProfileDatasource};
    // All 16 bytes count.
    for (const CfGuid& answered : {IID_ICfUnknown, IID_ICfArrayVariant, IID_ICfMapStringToVariant}) {
        for (std::size_t byte = 0; byte < sizeof(CfGuid); ++byte) {
            CfGuid near = answered;
            reinterpret_cast<uint8_t*>(&near)[byte] ^= 0x80;
            others.push_back(near);
        }
    }
    for (const CfGuid& iid : others) {
        void* out = filled.get();
        EXPECT_EQ(filled->QueryInterface(&iid, &out), RESULT_NO_INTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(references_of(filled.get()), 1u);
}

TEST_F(MapObjectTest, ValuesHandedOutAreTheCallersOwn)
{
    cf::unique_variant copy;
    ASSERT_EQ(filled->Lookup(Str(u"a"), copy.get()), RESULT_OK);
    ASSERT_EQ(copy.vt(), CF_VT_STRING);
    ASSERT_EQ(copy.clear(), RESULT_OK);
    cf::unique_variant again;
    ASSERT_EQ(filled->GetAt(2, again.get()), RESULT_OK);
    ASSERT_EQ(again.vt(), CF_VT_STRING);
    EXPECT_EQ(support::text_of(again->v.str), u"text") << "clearing a copy left the entry intact";

    // What the caller's variant held before is released.
    const uint32_t strings = CfDebugLiveStrings();
    cf::unique_variant held;
    *held.get() = support::string_variant(u"previous");
    ASSERT_EQ(filled->GetAt(0, held.get()), RESULT_OK);
    EXPECT_EQ(held.vt(), CF_VT_I4);
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

TEST_F(MapObjectTest, NamesGivenAndTakenStayTheCallers)
{
    Str name(u"a");
    const uint32_t before = CfStringRefCount(name);
    bool found = false;
    cf::unique_variant value;
    ASSERT_EQ(filled->Contains(name, &found), RESULT_OK);
    ASSERT_EQ(filled->Lookup(name, value.get()), RESULT_OK);
    EXPECT_EQ(CfStringRefCount(name), before) << "the searched name is neither kept nor destroyed";
    EXPECT_EQ(support::text_of(name), u"a");

    const uint32_t strings = CfDebugLiveStrings();
    CFSTR handed = nullptr;
    ASSERT_EQ(filled->GetNameAt(2, &handed), RESULT_OK);
    EXPECT_EQ(support::text_of(handed), u"a");
    EXPECT_EQ(CfDestroyString(handed), RESULT_OK);
    EXPECT_EQ(CfDebugLiveStrings(), strings);
    CFSTR again = nullptr;
    ASSERT_EQ(filled->GetNameAt(2, &again), RESULT_OK) << "the entry's name survived the caller's destroy";
    EXPECT_EQ(support::text_of(again), u"a");
    (void)CfDestroyString(again);
}

// A caller's variant that cannot be cleared is left as it was; the answer is still RESULT_OK.
TEST_F(MapObjectTest, CallersVariantThatCannotBeClearedIsReportedAndLeftAsItWas)
{
    const uint32_t strings = CfDebugLiveStrings();
    for (const bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "Lookup" : "GetAt");
        CfVariant odd;
        (void)CfVariantInit(&odd);
        odd.vt = 0x0007;  // a tag the core library does not know
        odd.v.i8 = 0x1234;
        const CFRESULT result = by_name ? filled->Lookup(Str(u"a"), &odd) : filled->GetAt(2, &odd);
        EXPECT_EQ(result, RESULT_INVALID_ARG) << "the clear failure is reported, not success";
        EXPECT_EQ(odd.vt, 0x0007);
        EXPECT_EQ(odd.v.i8, 0x1234);
        EXPECT_EQ(CfDebugLiveStrings(), strings) << "the copy made for it was released";
    }
}

TEST_F(MapObjectTest, NamesTheFrameworkCallsEqualMakeOneEntryHoldingTheLastValue)
{
    auto object = object_of({{CCfString::from_text(u"k"), support::integer_variant(1)},
                             {CCfString::from_text(u"k"), support::integer_variant(2)},
                             {CCfString(), support::integer_variant(3)},
                             {CCfString::from_text(u""), support::integer_variant(4)}});
    uint32_t count = 0;
    ASSERT_EQ(object->GetCount(&count), RESULT_OK);
    EXPECT_EQ(count, 2u);
    cf::unique_variant value;
    ASSERT_EQ(object->Lookup(Str(u"k"), value.get()), RESULT_OK);
    EXPECT_EQ(value->v.i4, 2);
    ASSERT_EQ(object->Lookup(Str(u""), value.get()), RESULT_OK);
    EXPECT_EQ(value->v.i4, 4);
}

// A tree of two levels; `keep_child` takes a reference on the lower object of its own.
cf::com_ptr<ICfMapStringToVariant> tree_of_two(cf::com_ptr<ICfMapStringToVariant>* keep_child)
{
    CfVariant text = support::string_variant(u"leaf");
    auto child = object_of({{CCfString::from_text(u"leaf"), text}});
    (void)CfVariantClear(&text);
    if (keep_child != nullptr) *keep_child = child;
    VizAru::CCfMapStringToVariant building;
    building.put_object(CCfString::from_text(u"child"), child.get());
    return building.make_object();
}

TEST_F(MapObjectTest, LastReleaseDestroysTheTreeBelow)
{
    const uint32_t strings = CfDebugLiveStrings();
    auto parent = tree_of_two(nullptr);
    EXPECT_EQ(references_of(parent.get()), 1u);
    CfVariant* entry = nullptr;
    ASSERT_EQ(parent->GetAtRef(0, &entry), RESULT_OK);
    EXPECT_EQ(references_of(static_cast<ICfUnknown*>(entry->v.unk)), 1u) << "the parent's entry holds the only one";
    EXPECT_GT(CfDebugLiveStrings(), strings);
    parent.reset();
    EXPECT_EQ(CfDebugLiveStrings(), strings) << "both objects, their names and values are gone";
}

TEST_F(MapObjectTest, ObjectHeldElsewhereOutlivesItsParent)
{
    const uint32_t strings = CfDebugLiveStrings();
    cf::com_ptr<ICfMapStringToVariant> child;
    auto parent = tree_of_two(&child);
    EXPECT_EQ(references_of(child.get()), 2u);
    parent.reset();
    EXPECT_EQ(references_of(child.get()), 1u) << "the parent's entry gave its reference back";
    cf::unique_variant leaf;
    ASSERT_EQ(child->Lookup(Str(u"leaf"), leaf.get()), RESULT_OK);
    EXPECT_EQ(support::text_of(leaf->v.str), u"leaf");
    ASSERT_EQ(leaf.clear(), RESULT_OK);
    child.reset();
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

TEST_F(MapObjectTest, ManyThreadsShareOneObject)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 2000; ++i) {
                cf::com_ptr<ICfMapStringToVariant> mine;
                ASSERT_EQ(filled->QueryInterface(&IID_ICfMapStringToVariant, mine.put_void()), RESULT_OK);
                cf::unique_variant value;
                ASSERT_EQ(mine->Lookup(Str(u"a"), value.get()), RESULT_OK);
                ASSERT_EQ(support::text_of(value->v.str), u"text");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(references_of(filled.get()), 1u);
}

}  // namespace

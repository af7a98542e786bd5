// cf::implements through the interface, as a host reaches an object: the table, the count, the
// policies where classes differ, and that the base adds nothing to the object's layout.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/cxx/implements.h"
#include "userprofile/userprofile.h"

namespace {

// Objects of the three test classes now alive: constructors add, destructors subtract, and the
// fixture expects 0 after each test.
int g_live = 0;
// Kept outside the object because the test reads it after the object is gone.
int g_destroy_calls = 0;

// Two interfaces; the first answers three identifiers with one pointer.
class TwoTables final : public cf::implements<TwoTables, ICfComponentLifecycle, ICfArrayVariant> {
public:
    // row() turns the interface into its place in the base list, so the first three rows hold
    // index 0 and the last holds 1. ICfUnknown is tied to one fixed base, so a query through
    // either interface gives the same identity pointer.
    static constexpr cf::interface_row interface_table[] = {row<ICfComponentLifecycle>(IID_ICfUnknown),
                                                            row<ICfComponentLifecycle>(IID_ICfComponentLifecycle),
                                                            row<ICfComponentLifecycle>(IID_IUserProfileComponent),
                                                            row<ICfArrayVariant>(IID_ICfArrayVariant)};
    // Stubs that only make the class concrete; the tests call nothing but AddRef, Release and
    // QueryInterface on it.
    CFRESULT CF_CALL Start() noexcept override { return RESULT_OK; }
    CFRESULT CF_CALL Stop() noexcept override { return RESULT_OK; }
    CFRESULT CF_CALL GetCount(uint32_t*) noexcept override { return RESULT_FAIL; }
    CFRESULT CF_CALL GetAt(uint32_t, CfVariant*) noexcept override { return RESULT_FAIL; }
    CFRESULT CF_CALL GetAtRef(uint32_t, CfVariant**) noexcept override { return RESULT_FAIL; }

private:
    // cf::access creates and deletes the object. The private destructor is also what satisfies the
    // static_assert in Release, which refuses a class that can be destroyed from outside.
    friend struct cf::access;
    TwoTables() noexcept { ++g_live; }
    ~TwoTables() { --g_live; }
};

// A data source's policy: a null identifier is bad input; one interface outside the table.
class BadInputSource final : public cf::implements<BadInputSource, IUserProfileDatasource> {
public:
    // Found by name at compile time in access::null_iid_result; without it the class would answer
    // RESULT_NO_INTERFACE.
    static constexpr CFRESULT null_iid_result = RESULT_INVALID_ARG;
    // IID_IUserProfileDatasource has no row, so a query for it runs through the whole table and
    // then reaches interface_outside_table.
    static constexpr cf::interface_row interface_table[] = {row<IUserProfileDatasource>(IID_ICfUnknown)};
    CFRESULT CF_CALL Start() override { return RESULT_OK; }
    CFRESULT CF_CALL Stop() override { return RESULT_OK; }
    CFRESULT CF_CALL Load(CFSTR, CfVariant*) override { return RESULT_FAIL; }
    CFRESULT CF_CALL Save(CFSTR, CfVariant*) override { return RESULT_FAIL; }

    // Lets one test switch the hook between answering and refusing the same identifier.
    bool offers_datasource = true;
    // Tells a test whether an answer came from the table or went on to the hook.
    int outside_asked = 0;

private:
    friend struct cf::access;
    BadInputSource() noexcept { ++g_live; }
    ~BadInputSource() { --g_live; }
    ICfUnknown* interface_outside_table(const CfGuid* iid) noexcept
    {
        ++outside_asked;
        // Returned without a reference of its own: QueryInterface adds it, and an AddRef here
        // would count the answer twice.
        return offers_datasource && CfGuidEqual(iid, &IID_IUserProfileDatasource) ? this : nullptr;
    }
};

// A class with a destructor slot of its own and its counter among its own fields.
class OwnSlot final : public cf::implements<OwnSlot, cf::counter_in_class, ICfUnknown> {
public:
    static constexpr cf::interface_row interface_table[] = {row<ICfUnknown>(IID_ICfUnknown)};
    // access::destroy picks this slot at compile time because the call Destroy(1u) compiles. With
    // bit 0 clear the call is counted but the object stays alive.
    virtual void CF_CALL Destroy(uint32_t flags) noexcept
    {
        ++g_destroy_calls;
        if ((flags & 1u) != 0) delete this;
    }
    uint32_t count() const noexcept { return references_.count(); }
    int before() const noexcept { return before_; }

private:
    friend struct cf::access;
    OwnSlot() noexcept { ++g_live; }
    ~OwnSlot() { --g_live; }
    int before_ = 7;  // a field of the class's own ahead of the counter
    // The name is fixed: access::counter reads references_ from the object, while the base holds
    // only an empty tag in place of a counter.
    cf::CCfAtomicRefCount references_;
};

// The base adds no field and no table of its own: one table pointer per interface, and the
// counter where the class puts it.
static_assert(sizeof(cf::implements<OwnSlot, cf::counter_in_class, ICfUnknown>) == sizeof(void*));
// Two interfaces bring two table pointers and the empty tag takes no room; a counter held in the
// base would make the size larger.
static_assert(sizeof(cf::implements<TwoTables, cf::counter_in_class, ICfComponentLifecycle, ICfArrayVariant>) ==
              2 * sizeof(void*));

class ImplementsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset here so that an object left over from one test does not also fail the next.
        g_live = 0;
        g_destroy_calls = 0;
    }
    // Runs after the test body has returned, when its local com_ptr objects have already let go of
    // theirs.
    void TearDown() override { EXPECT_EQ(g_live, 0) << "an object outlived its last reference"; }
};

TEST_F(ImplementsTest, EveryIdentifierOfTheTableAnswersItsInterfaceWithOneReferenceMore)
{
    const cf::com_ptr<TwoTables> object = cf::make<TwoTables>();
    // Each cast adjusts the address to that base's part of the object, so first and second differ
    // and show which interface answered.
    void* const first = static_cast<ICfComponentLifecycle*>(object.get());
    void* const second = static_cast<ICfArrayVariant*>(object.get());
    struct Case {
        const char* what;
        const CfGuid* iid;
        void* answer;
    };
    const Case cases[] = {
        {"ICfUnknown", &IID_ICfUnknown, first},
        {"ICfComponentLifecycle", &IID_ICfComponentLifecycle, first},
        {"IUserProfileComponent", &IID_IUserProfileComponent, first},
        {"ICfArrayVariant", &IID_ICfArrayVariant, second},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* out = nullptr;
        ASSERT_EQ(object->QueryInterface(c.iid, &out), RESULT_OK);
        EXPECT_EQ(out, c.answer);
        // The count runs 1 from make, 2 from the query, 3 here; the two releases below bring it
        // back to 1, so each case starts alike.
        EXPECT_EQ(object->AddRef(), 3u) << "the caller's, the query's and this one";
        EXPECT_EQ(object->Release(), 2u);
        // The cast names one base first, since a direct cast to ICfUnknown would be ambiguous
        // between the two interfaces.
        EXPECT_EQ(static_cast<ICfUnknown*>(static_cast<ICfComponentLifecycle*>(object.get()))->Release(), 1u);
    }
    // Reached through the second table, the identity is the same object's.
    void* out = nullptr;
    ASSERT_EQ(static_cast<ICfArrayVariant*>(object.get())->QueryInterface(&IID_ICfUnknown, &out), RESULT_OK);
    EXPECT_EQ(out, first);
    EXPECT_EQ(object->Release(), 1u);
}

TEST_F(ImplementsTest, WhatTheTableDoesNotHoldAnswersNullAndNoInterface)
{
    const cf::com_ptr<TwoTables> object = cf::make<TwoTables>();
    CfGuid near = IID_ICfUnknown;
    for (std::size_t byte = 0; byte < sizeof(CfGuid); ++byte) {
        SCOPED_TRACE(byte);
        CfGuid other = near;
        // One bit of one byte differs in each round, so a comparison that skipped that byte would
        // take the identifier for ICfUnknown and fail here.
        reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x01;
        void* out = &near;  // a pointer the answer must overwrite
        EXPECT_EQ(object->QueryInterface(&other, &out), RESULT_NO_INTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(object->AddRef(), 2u) << "no failed query kept a reference";
    EXPECT_EQ(object->Release(), 1u);
}

TEST_F(ImplementsTest, ANullIdentifierAnswersAsTheClassSays)
{
    const cf::com_ptr<TwoTables> component = cf::make<TwoTables>();
    const cf::com_ptr<BadInputSource> source = cf::make<BadInputSource>();
    struct Case {
        const char* what;
        ICfUnknown* object;
        CFRESULT expected;
    };
    const Case cases[] = {
        {"default", static_cast<ICfComponentLifecycle*>(component.get()), RESULT_NO_INTERFACE},
        {"data source", static_cast<IUserProfileDatasource*>(source.get()), RESULT_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts non-null, so the null expected below proves that the variable was written even
        // though the query failed.
        void* out = c.object;
        EXPECT_EQ(c.object->QueryInterface(nullptr, &out), c.expected);
        EXPECT_EQ(out, nullptr);
        // The address is checked before the identifier, so even an identifier the table holds gets
        // RESULT_NULL_POINTER.
        EXPECT_EQ(c.object->QueryInterface(&IID_ICfUnknown, nullptr), RESULT_NULL_POINTER);
        EXPECT_EQ(c.object->AddRef(), 2u) << "nothing kept a reference";
        EXPECT_EQ(c.object->Release(), 1u);
    }
    EXPECT_EQ(source->outside_asked, 0) << "a null identifier is not asked for outside the table";
}

TEST_F(ImplementsTest, AnInterfaceOutsideTheTableSharesTheCount)
{
    const cf::com_ptr<BadInputSource> source = cf::make<BadInputSource>();
    void* out = nullptr;
    ASSERT_EQ(source->QueryInterface(&IID_IUserProfileDatasource, &out), RESULT_OK);
    EXPECT_EQ(out, static_cast<IUserProfileDatasource*>(source.get()));
    EXPECT_EQ(source->outside_asked, 1);
    // The hook's answer was counted on the object itself: 2 after the query, 1 now.
    EXPECT_EQ(source->Release(), 1u);

    // The table misses as before and the hook is asked again, so outside_asked reaches 2, but its
    // null now ends the query in RESULT_NO_INTERFACE.
    source->offers_datasource = false;
    out = source.get();
    EXPECT_EQ(source->QueryInterface(&IID_IUserProfileDatasource, &out), RESULT_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(source->outside_asked, 2);
    void* unknown = nullptr;
    ASSERT_EQ(source->QueryInterface(&IID_ICfUnknown, &unknown), RESULT_OK);
    EXPECT_EQ(source->outside_asked, 2) << "a hit in the table asks nothing else";
    EXPECT_EQ(source->Release(), 1u);
}

TEST_F(ImplementsTest, TheCountStartsAtZeroAndTheLastReleaseDestroysThroughTheClassesSlot)
{
    // detach leaves make's reference with the raw pointer, so the test must bring the count to 0
    // itself.
    OwnSlot* raw = cf::make<OwnSlot>().detach();
    EXPECT_EQ(g_live, 1);
    EXPECT_EQ(raw->count(), 1u) << "make's reference on a count that started at 0";
    EXPECT_EQ(raw->before(), 7) << "the counter did not take the place of the class's field";
    EXPECT_EQ(raw->AddRef(), 2u);
    EXPECT_EQ(raw->count(), 2u) << "the class's own counter is the one counted";
    EXPECT_EQ(raw->Release(), 1u);
    EXPECT_EQ(g_destroy_calls, 0);
    // raw dangles after this call; what follows reads only the two globals.
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(g_destroy_calls, 1) << "Destroy with the free flag";
    EXPECT_EQ(g_live, 0);
}

TEST_F(ImplementsTest, TheLastReleaseDeletesAClassWithoutADestructorSlot)
{
    // Held through an interface pointer: Release is virtual and casts to the derived class before
    // deleting, so the whole object is destroyed.
    ICfComponentLifecycle* raw = cf::make<TwoTables>().detach();
    EXPECT_EQ(g_live, 1);
    EXPECT_EQ(raw->AddRef(), 2u);
    EXPECT_EQ(raw->Release(), 1u);
    EXPECT_EQ(raw->Release(), 0u);
    // TwoTables has no Destroy, so access::destroy took its delete branch, which ran the private
    // destructor.
    EXPECT_EQ(g_live, 0);
}

}  // namespace

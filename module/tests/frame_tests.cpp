// The module frame as a host meets it: entry points, class factory, identity, reference
// counting, the slot order, and the trace messages' levels and parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "cf/cf_trace.h"
#include "module/tests/slot_order.h"
#include "platform/platform.h"
#include "tests/support/component_host.h"

using support::ComponentTest;
using support::Str;

namespace {

// The tests drive the component only through the module's entry points and its interface, as a
// host would. What return codes cannot show is read from counters and captured output: live
// strings and plug-in instances reveal leaks, and the trace lines tell which operation answered. A
// count is taken before the step under test and compared after it, so where it is taken matters.
// The trace level outlives a single call, so tests that change it put it back to 4.
constexpr CfGuid kUnknownInterface = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
// Not null and not to be dereferenced: it tells a variable that was left alone from one that was
// set to null.
void* const kSentinel = reinterpret_cast<void*>(0x1234);

// Both identifiers are references and so cannot be null here; a test that needs a null identifier
// calls the module's create directly.
CFRESULT create(const CfGuid& classId, const CfGuid& iid, CFSTR creation, void** out)
{
    return support::component_module().create(&classId, nullptr, &iid, creation, out);
}

class FactoryTest : public ComponentTest {};

// Flips the lowest bit of one byte per round, 16 rounds in all, so a comparison that skips part of
// the identifier would be caught. The class is checked before the result address is touched, which
// is why the sentinel survives.
TEST_F(FactoryTest, ClassIdentifierDifferingInAnyOneByteIsRefused)
{
    for (std::size_t byte = 0; byte < sizeof(CfGuid); ++byte) {
        SCOPED_TRACE(byte);
        CfGuid other = CLSID_UserProfile;
        reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x01;
        void* out = kSentinel;
        EXPECT_EQ(create(other, IID_IUserProfileComponent, nullptr, &out), RESULT_CLASS_NOT_AVAILABLE);
        EXPECT_EQ(out, kSentinel) << "the result variable is left as it was";
    }
}

// The class must be the right one here, because an unknown class is answered before the result
// address is looked at.
TEST_F(FactoryTest, NullResultAddressGivesFailNotNullPointer)
{
    EXPECT_EQ(create(CLSID_UserProfile, IID_IUserProfileComponent, nullptr, nullptr), RESULT_FAIL);
}

// Here the object is created first and then refuses the interface, so the factory has to discard
// it again.
TEST_F(FactoryTest, InterfaceNotImplementedLeavesNullAndNoObject)
{
    Str creation(u"some creation string");
    // Counted after the test's own string exists, so any increase later on is a string left behind
    // by the discarded object.
    const uint32_t strings = CfDebugLiveStrings();
    void* out = kSentinel;
    EXPECT_EQ(create(CLSID_UserProfile, kUnknownInterface, creation, &out), RESULT_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CfDebugLiveStrings(), strings) << "the discarded object released its creation string";
    // The sentinel is set again to show that a null interface identifier also clears the variable;
    // the factory writes null before it checks the identifier.
    out = kSentinel;
    EXPECT_EQ(support::component_module().create(&CLSID_UserProfile, nullptr, nullptr, nullptr, &out),
              RESULT_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
}

// A return of 0 from the first Release shows that the caller's reference is the only one: the
// factory keeps none for itself after QueryInterface has added the caller's.
TEST_F(FactoryTest, EveryAnsweredIdentifierCreatesAnObjectWithOneReference)
{
    for (const CfGuid* iid : {&IID_ICfUnknown, &IID_ICfComponentLifecycle, &IID_IUserProfileComponent}) {
        void* out = nullptr;
        ASSERT_EQ(create(CLSID_UserProfile, *iid, nullptr, &out), RESULT_OK);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(static_cast<ICfUnknown*>(out)->Release(), 0u) << "the first Release destroys it";
    }
}

// The CCfCoClass part of a created object, by its fixed layout: the first base, at the object's
// start, right before the component's table.
struct CoClassPart {
    // With 8-byte pointers the part takes 8 + 16 + 8 = 32 bytes without padding. The fields must
    // keep the order and size of the real base, or co_class_part reads the wrong bytes.
    void* table;
    CfGuid class_id;
    CFSTR creation;
};
const CoClassPart& co_class_part(void* component)
{
    // Steps back from the component's table to the start of the object. This holds only for a
    // pointer the factory returned, and only while that object lives.
    return *reinterpret_cast<const CoClassPart*>(static_cast<const char*>(component) - sizeof(CoClassPart));
}

TEST_F(FactoryTest, CreationStringIsTheObjectsOwnCopy)
{
    // Counted before the creation string is made. Once the inner scope has ended, a count of
    // strings + 1 can only be the object's copy.
    const uint32_t strings = CfDebugLiveStrings();
    void* out = nullptr;
    {
        Str creation(u"profile settings");
        ASSERT_EQ(create(CLSID_UserProfile, IID_IUserProfileComponent, creation, &out), RESULT_OK);
    }
    // Takes over the reference that create returned, so clearing component below destroys the
    // object.
    auto component = cf::com_ptr<VizAru::IUserProfileComponent>::attach(static_cast<VizAru::IUserProfileComponent*>(out));
    // Refers into the object itself, so it must not be read after component is cleared.
    const CoClassPart& part = co_class_part(out);
    EXPECT_TRUE(CfGuidEqual(&part.class_id, &CLSID_UserProfile)) << "the factory stored the class asked for";
    ASSERT_NE(part.creation, nullptr);
    EXPECT_EQ(support::text_of(part.creation), u"profile settings") << "the text outlives the caller's string";
    EXPECT_EQ(CfDebugLiveStrings(), strings + 1) << "the object alone keeps it alive";
    EXPECT_EQ(component->Start(), RESULT_OK) << "the object works after the caller's string is gone";
    component = nullptr;
    EXPECT_EQ(CfDebugLiveStrings(), strings) << "the object released its copy with itself";

    ASSERT_EQ(create(CLSID_UserProfile, IID_IUserProfileComponent, nullptr, &out), RESULT_OK);
    component = cf::com_ptr<VizAru::IUserProfileComponent>::attach(static_cast<VizAru::IUserProfileComponent*>(out));
    EXPECT_EQ(co_class_part(out).creation, nullptr) << "a null creation string leaves it empty";
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

// init and exit are each called twice in a row to show that repeated calls are harmless, and then
// exit once more while an object is alive.
TEST_F(FactoryTest, EntryPointsWithoutObjectsAnswerOk)
{
    const auto& module = support::component_module();
    EXPECT_EQ(module.init(), RESULT_OK);
    EXPECT_EQ(module.init(), RESULT_OK);
    EXPECT_EQ(module.exit(), RESULT_OK);
    EXPECT_EQ(module.exit(), RESULT_OK);
    auto component = support::create_component();
    EXPECT_EQ(module.exit(), RESULT_OK);
    EXPECT_EQ(component->Start(), RESULT_OK) << "objects alive at exit are not touched";
}

// 8 threads make 200 components each, 1600 in all, and each component is released at the end of
// its round, so creation and destruction overlap between threads.
TEST_F(FactoryTest, EntryPointsCanBeCalledFromManyThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                auto component = support::create_component();
                ASSERT_TRUE(component);
            }
        });
    }
    // Every thread must be joined before the vector goes, since destroying a joinable std::thread
    // ends the process.
    for (auto& thread : threads) thread.join();
}

class IdentityTest : public ComponentTest {};

TEST_F(IdentityTest, AllIdentifiersAnswerTheSamePointerAndCount)
{
    auto component = support::create_component();
    void* first = nullptr;
    // Starts at the one reference held by component. Three queries bring it to 4 and AddRef
    // returns 5; three releases leave 2, and the last Release returns 1, which is component's own.
    uint32_t expected = 1;
    for (const CfGuid* iid : {&IID_ICfUnknown, &IID_ICfComponentLifecycle, &IID_IUserProfileComponent}) {
        void* out = nullptr;
        ASSERT_EQ(component->QueryInterface(iid, &out), RESULT_OK);
        ++expected;
        if (first == nullptr) first = out;
        EXPECT_EQ(out, first);
        EXPECT_EQ(out, static_cast<void*>(component.get()));
    }
    EXPECT_EQ(component->AddRef(), expected + 1);
    for (uint32_t i = 0; i < 3; ++i) component->Release();
    EXPECT_EQ(component->Release(), 1u);
}

TEST_F(IdentityTest, AddRefThenReleaseCounts)
{
    auto component = support::create_component();
    EXPECT_EQ(component->AddRef(), 2u);
    EXPECT_EQ(component->Release(), 1u);
}

TEST_F(IdentityTest, UnknownIdentifierClearsTheVariable)
{
    auto component = support::create_component();
    void* out = kSentinel;
    EXPECT_EQ(component->QueryInterface(&kUnknownInterface, &out), RESULT_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
    // An identifier that exists but belongs to another kind of object is refused just like a
    // made-up one.
    EXPECT_EQ(component->QueryInterface(&IID_ICfArrayVariant, &out), RESULT_NO_INTERFACE);
    EXPECT_EQ(component->QueryInterface(&IID_ICfUnknown, nullptr), RESULT_NULL_POINTER);
    // AddRef returns 2 only if the count was still 1, so none of the three failed queries left a
    // reference behind.
    EXPECT_EQ(component->AddRef(), 2u) << "failed queries take no reference";
    component->Release();
}

TEST_F(IdentityTest, StartAndStopAnswerOkBeforeAndAfterInitialize)
{
    auto component = support::create_component();
    EXPECT_EQ(component->Start(), RESULT_OK);
    EXPECT_EQ(component->Stop(), RESULT_OK);
    ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
    EXPECT_EQ(component->Start(), RESULT_OK);
    EXPECT_EQ(component->Stop(), RESULT_OK);
}

// Each of the three contexts has a plug-in instance of its own. Leaving the inner scope drops the
// last reference to the component, and the count must fall from 3 to 0.
TEST_F(IdentityTest, DestroyingReleasesEveryContextsPluginOnce)
{
    {
        auto component = support::create_component();
        for (const char16_t* name : {u"A", u"B", u"C"}) ASSERT_EQ(component->Initialize(Str(name)), RESULT_OK);
        EXPECT_EQ(control().live_instances.load(), 3);
    }
    EXPECT_EQ(control().live_instances.load(), 0);
}

class SlotOrderTest : public ComponentTest {};

// All nine operations are called with arguments they refuse, so they return the same code and two
// swapped slots would go unnoticed by the codes alone. The trace messages differ for each
// operation and show which one really ran.
TEST_F(SlotOrderTest, CHostReachesEveryOperationBySlotIndex)
{
    auto component = support::create_component();
    SlotResults results{};
    c_call_every_slot(component.get(), &results);
    EXPECT_EQ(results.add_ref, 2u);
    EXPECT_EQ(results.release, 1u);
    EXPECT_EQ(results.query, RESULT_OK);
    EXPECT_TRUE(results.query_same_pointer);
    EXPECT_EQ(results.start, RESULT_OK);
    EXPECT_EQ(results.stop, RESULT_OK);
    for (CFRESULT r : {results.initialize, results.read, results.add, results.update, results.remove,
                       results.remove_key, results.remove_user, results.read_all, results.commit})
        EXPECT_EQ(r, RESULT_INVALID_ARG);
    // Each slot answered with its own operation's message, in slot order.
    const std::vector<std::string> expected = {
        "SystemContext is empty",
        "CUserProfile::Read, User or Key is empty",
        "User or Key is empty",
        "CUserProfile::Update, User or Key is empty",
        "CUserProfile::Remove, User or Key is empty",
        "CUserProfile::RemoveKey, User or Key is empty",
        "CUserProfile::RemoveUser, User is empty",
        "CUserProfile::ReadAll, User is empty",
        "CUserProfile::Commit, SystemContext is empty",
    };
    std::vector<std::string> messages;
    for (const auto& line : trace->component_lines()) messages.push_back(line.message);
    // The whole list is compared, so a missing, extra or misplaced message fails the test as well.
    EXPECT_EQ(messages, expected);
}

// Trace levels: only the low three bits of the level word count.
class TraceLevelTest : public ComponentTest {
protected:
    // Writes one message of each level: 2 (empty context), 3 (value not found), 4 (plug-in created).
    std::vector<support::TraceLine> messages_at(uint32_t word)
    {
        trace_set_level(4);
        auto component = support::create_component();
        trace_set_level(word);
        (void)component->Initialize(Str(u"Plant1"));  // level 4
        trace_set_level(4);
        CfVariant blue = support::string_variant(u"Blue");
        (void)component->Add(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &blue);
        // The key holds only Blue, so removing Red passes the context, user and key lookups and
        // ends at the message for a value not found.
        CfVariant red = support::string_variant(u"Red");
        // Drops what Initialize and Add have written. The result therefore holds at most the lines
        // of Remove and Commit, and a word of 4 yields {3, 2} without a level 4 line.
        trace->clear();
        trace_set_level(word);
        (void)component->Remove(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &red);  // level 3
        (void)component->Commit(nullptr);                                            // level 2
        trace_set_level(4);
        (void)CfVariantClear(&blue);
        (void)CfVariantClear(&red);
        return trace->component_lines();
    }
};

// A message is written when its level is not above the word's low three bits. 0x0A is binary 1010,
// which leaves 2, so only Commit's line appears; 0x08 leaves 0 and silences both; 0x0B leaves 3
// and lets both through.
TEST_F(TraceLevelTest, LowThreeBitsDecideWhatIsWritten)
{
    struct Case {
        uint32_t word;
        std::vector<uint32_t> levels;  // levels written, in order (Remove before Commit)
    } cases[] = {
        {0, {}}, {1, {}}, {2, {2}}, {3, {3, 2}}, {4, {3, 2}}, {7, {3, 2}}, {0x0A, {2}}, {0x08, {}}, {0x0B, {3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        trace->clear();
        std::vector<uint32_t> levels;
        for (const auto& line : messages_at(c.word)) levels.push_back(line.level);
        EXPECT_EQ(levels, c.levels);
    }
}

TEST_F(TraceLevelTest, ProgressMessageOnlyAtLevelFour)
{
    for (uint32_t word : {3u, 4u}) {
        SCOPED_TRACE(word);
        trace->clear();
        // Set before the component is made, so that everything up to the end of Initialize runs at
        // the level under test.
        trace_set_level(word);
        auto component = support::create_component();
        ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
        const auto lines = trace->component_lines();
        // The emptiness check comes first because back() on an empty vector is undefined, and at
        // level 3 there may be no line at all.
        const bool written = !lines.empty() && lines.back().message == "UserProfileDatasource is initialized";
        EXPECT_EQ(written, word == 4);
        trace_set_level(4);
    }
}

TEST_F(TraceLevelTest, ParametersAreUtf8TextsAndHexadecimalCodes)
{
    auto component = component_with(u"Plant1");
    trace->clear();
    CfVariant out;
    (void)CfVariantInit(&out);
    // 0xD800 is the first half of a surrogate pair with no second half, so it has no UTF-8 form.
    // The trace shows U+FFFD in its place, the bytes EF BF BD.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(component->Read(Str(u"Ünïcødé ß中"), Str(u"alice"), Str(u"color"), &out), RESULT_NOT_FOUND);
    // Read refuses only an empty user or key, so an empty or null context goes on to the lookup.
    // Both print as empty text, which leaves two spaces in the expected message.
    EXPECT_EQ(component->Read(Str(u""), Str(u"alice"), Str(u"color"), &out), RESULT_NOT_FOUND);
    EXPECT_EQ(component->Read(nullptr, Str(u"alice"), Str(u"color"), &out), RESULT_NOT_FOUND);
    EXPECT_EQ(component->Read(Str(lone), Str(u"alice"), Str(u"color"), &out), RESULT_NOT_FOUND);

    // No data source registered: the creation failure code travels as a 32-bit integer.
    cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", nullptr);
    const std::string registry = support::bin_dir() + "/no-such-registry.conf";
    cf::platform::set_environment("CF_PLUGIN_REGISTRY", registry.c_str());
    // The caller gets the general RESULT_FAIL, while the trace line carries the specific creation
    // error, so the code is checked in the messages below.
    EXPECT_EQ(component->Initialize(Str(u"Plant2")), RESULT_FAIL);
    cf::platform::set_environment("CF_PLUGIN_REGISTRY", nullptr);
    // Plug-in settings outlast this test, so they are put back before the messages are compared. A
    // failed EXPECT does not leave the function, so these lines are reached either way.
    support::use_scripted_source();

    std::vector<std::string> messages;
    for (const auto& line : trace->component_lines()) messages.push_back(line.message);
    // Some literals are split because a hexadecimal escape takes in every hex digit that follows:
    // written together, \xAF and the letter c would be read as one escape. The same goes for the d
    // and the b.
    const std::vector<std::string> expected = {
        "CUserProfile::Read, Context \xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 \xC3\x9F\xE4\xB8\xAD not found",
        "CUserProfile::Read, Context  not found",
        "CUserProfile::Read, Context  not found",
        "CUserProfile::Read, Context a\xEF\xBF\xBD" "b not found",
        "Could not create AccessControlSource - Mandatory component, ErrCode 0x80000021 ",
    };
    EXPECT_EQ(messages, expected);
}

}  // namespace

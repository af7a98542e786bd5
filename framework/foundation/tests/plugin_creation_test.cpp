// What the module receives and what the caller gets back: one load and one initialisation per
// module, the arguments of CfCreateInstanceModule, the creation string, the module's failures.
#include <atomic>
#include <thread>
#include <vector>

#include "foundation_fixture.h"
#include "platform/platform.h"

namespace cf::foundation::test {
namespace {

using FoundationCreationTest = FoundationTest;

// Three keys reach the same file by an absolute path, a path with "/./" in it and a bare file
// name. A library that told modules apart by spelling would initialise this one up to three times,
// and init_calls would exceed 1.
TEST_F(FoundationCreationTest, ModuleIsLoadedAndInitialisedOnceWhateverThePathSpelling)
{
    const std::string bin = bin_folder();
    const std::string name = std::string("foundation_probe_plugin") + platform::module_suffix;
    set_variable("CF_PLUGIN_PROBEABSOLUTE", plugin_value(probe_module(), CLSID_ProbeObject));
    set_variable("CF_PLUGIN_PROBEDOTTED", plugin_value(bin + "/./" + name, CLSID_ProbeObject));
    set_variable("CF_PLUGIN_PROBERELATIVE", plugin_value(name, CLSID_ProbeObject));
    // create_calls may already hold calls from earlier tests in this process, so only its growth
    // is compared. init_calls is compared with a plain 1, because one initialisation has to serve
    // the whole process.
    const uint32_t calls_before = probe_state().create_calls;

    for (int round = 0; round < 10; ++round) {
        for (const std::u16string_view key : {u"ProbeAbsolute", u"ProbeDotted", u"ProbeRelative"}) {
            void* plugin = nullptr;
            ASSERT_EQ(create(key, &plugin), RESULT_OK) << trace();
            // Giving the object back inside the loop also checks that each creation hands out
            // exactly one reference; an extra one would show up as live_objects above 0 at the
            // end.
            ASSERT_TRUE(release_sole_reference(plugin));
        }
    }
    const ProbeState state = probe_state();
    EXPECT_EQ(state.init_calls, 1u);
    // 10 rounds times 3 keys make 30 calls: every creation reaches the module, even though loading
    // and initialising happen once.
    EXPECT_EQ(state.create_calls - calls_before, 30u);
    EXPECT_EQ(state.live_objects, 0u);
}

TEST_F(FoundationCreationTest, ConcurrentCallsInitialiseTheModuleOnce)
{
    set_variable("CF_PLUGIN_PROBE", plugin_value(probe_module(), CLSID_ProbeObject));
    const uint32_t calls_before = probe_state().create_calls;
    constexpr int threads = 8;
    constexpr int calls_per_thread = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    // All workers share this one string, so it is destroyed only after they have been joined.
    CFSTR key = CfCreateString(u"Probe");
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < calls_per_thread; ++i) {
                void* plugin = nullptr;
                // Failure results are negative. A success with a null object is counted as a
                // failure too, which keeps Release from being called on null.
                if (CreateMainPluginByKey(key, &plugin) < 0 || plugin == nullptr) {
                    // Workers only count, and the test judges after the join: an ASSERT_ macro in
                    // here would leave just the lambda, not the test.
                    failures.fetch_add(1);
                    continue;
                }
                static_cast<ICfUnknown*>(plugin)->Release();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    (void)CfDestroyString(key);

    EXPECT_EQ(failures.load(), 0) << trace();
    const ProbeState state = probe_state();
    EXPECT_EQ(state.init_calls, 1u);
    // 8 threads times 50 calls must add exactly 400, so no call may be lost or repeated while the
    // first initialisation is under way.
    EXPECT_EQ(state.create_calls - calls_before, static_cast<uint32_t>(threads * calls_per_thread));
    EXPECT_EQ(state.live_objects, 0u);
}

TEST_F(FoundationCreationTest, ModuleReceivesClassInterfaceAndNoOuterObject)
{
    set_variable("CF_PLUGIN_PROBE", plugin_value(probe_module(), CLSID_ProbeObject, "hello"));
    ProbeCall call{};
    ASSERT_TRUE(create_probe(u"Probe", call));
    EXPECT_TRUE(same_id(call.class_id, CLSID_ProbeObject));
    EXPECT_TRUE(same_id(call.interface_id, IID_ICfUnknown));
    EXPECT_FALSE(call.outer_given);
    EXPECT_TRUE(received_creation(call, u"hello"));
}

TEST_F(FoundationCreationTest, ClassIdentifierIsReadInEitherCase)
{
    std::string lower = class_id_text(CLSID_ProbeObject);
    // Only A to F change, for example 'D' to 'd'; digits, dashes and braces pass through. The
    // value is then joined by hand, since plugin_value takes a CfGuid and could not carry this
    // spelling.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    set_variable("CF_PLUGIN_PROBE", probe_module() + "|" + lower);
    ProbeCall call{};
    ASSERT_TRUE(create_probe(u"Probe", call));
    EXPECT_TRUE(same_id(call.class_id, CLSID_ProbeObject));
}

TEST_F(FoundationCreationTest, CreationStringIsDecodedFromUtf8)
{
    struct Case {
        const char* name;
        std::optional<std::string> bytes;             // nullopt: no second '|'
        std::optional<std::u16string_view> expected;  // nullopt: a null creation string
    };
    // "absent" has no second '|' and yields a null string, while "empty" has one with nothing
    // after it and yields an empty string. A truncated sequence gives a single U+FFFD (F0 9F 98
    // before 'x'), but bytes that cannot form a sequence at all give one each: C0 AF gives two, ED
    // A0 80 three. Some literals are split because a hex escape would otherwise swallow a
    // following hex digit, as in "\x9F" "e".
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", u""},
        {"ASCII", "Server=db1;Port=5", u"Server=db1;Port=5"},
        {"two-byte sequences", "gr\xC3\xBC\xC3\x9F" "e", u"gr\u00FC\u00DFe"},
        {"three-byte sequence", "\xE2\x82\xAC" "5", u"\u20AC5"},
        {"four-byte sequence to a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"stray continuation byte", "a\x80" "b", u"a\uFFFDb"},
        {"byte that never starts a sequence", "\xFF" "x", u"\uFFFDx"},
        {"truncated sequence at the end", "x\xE2\x82", u"x\uFFFD"},
        {"truncated sequence before ASCII", "\xF0\x9F\x98" "x", u"\uFFFDx"},
        {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    // Through the file, whose bytes reach the library unchanged on every platform.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the file, and the test sets no CF_PLUGIN_PROBE, which would win
        // over it.
        write_file(registry_file,
                   "Probe = " + plugin_value(probe_module(), CLSID_ProbeObject, c.bytes) + "\n");
        ProbeCall call{};
        ASSERT_TRUE(create_probe(u"Probe", call));
        EXPECT_TRUE(received_creation(call, c.expected));
    }
}

TEST_F(FoundationCreationTest, FailureOfTheModuleIsPassedOn)
{
    // {53DA8E53-1B03-467F-9224-77BBC27BC4BA}: a class the probe does not make
    constexpr CfGuid unknown_class = {0x53DA8E53, 0x1B03, 0x467F, {0x92, 0x24, 0x77, 0xBB, 0xC2, 0x7B, 0xC4, 0xBA}};
    struct Case {
        const char* name;
        CfGuid class_id;
        CFRESULT result;
        const char* reason;
    };
    // The first two results come back as the module gave them. The third is made by the library:
    // the module reports success but hands out nothing, which the caller must see as RESULT_FAIL.
    const Case cases[] = {
        {"class the module does not make", unknown_class, RESULT_CLASS_NOT_AVAILABLE, "0x80000021"},
        {"failure with an object handed out", CLSID_ProbeFailsHandingOut, RESULT_FAIL, "0x80000000"},
        {"success without an object", CLSID_ProbeSucceedsEmpty, RESULT_FAIL, "no object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget_trace();
        set_variable("CF_PLUGIN_PROBE", plugin_value(probe_module(), c.class_id));
        // Pointing the variable at itself gives it a non-null start, so finding null afterwards
        // proves that the call wrote it.
        void* plugin = &plugin;
        EXPECT_EQ(create(u"Probe", &plugin), c.result);
        EXPECT_EQ(plugin, nullptr);
        const ProbeState state = probe_state();
        // An unregistered key also gives RESULT_CLASS_NOT_AVAILABLE, so the result alone does not
        // show that the module was asked. The class identifier differs in each case, so the
        // recorded one does.
        EXPECT_TRUE(same_id(state.last.class_id, c.class_id)) << "the call did not reach the module";
        EXPECT_EQ(state.live_objects, 0u) << "the object handed out with the failure was kept";
        EXPECT_TRUE(traced({"Probe", class_id_text(c.class_id), c.reason}));
    }
}

}  // namespace
}  // namespace cf::foundation::test

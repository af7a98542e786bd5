// Every way CreateMainPluginByKey can fail: its result, *plugin left null, and a level-2
// message naming the key and the reason.
#include <fstream>

#include "foundation_fixture.h"
#include "platform/platform.h"

namespace cf::foundation::test {
namespace {

using FoundationFailureTest = FoundationTest;

// The message has to name both places searched, the variable derived from the key and the registry
// file, so that a user can see where an entry would belong.
TEST_F(FoundationFailureTest, UnknownKeyIsClassNotAvailable)
{
    void* plugin = &plugin;
    EXPECT_EQ(create(u"NobodyRegisteredThis", &plugin), RESULT_CLASS_NOT_AVAILABLE);
    EXPECT_EQ(plugin, nullptr);
    EXPECT_TRUE(traced({"NobodyRegisteredThis", "CF_PLUGIN_NOBODYREGISTEREDTHIS", registry_file.string()}));
}

TEST_F(FoundationFailureTest, FailuresOfTheValue)
{
    const std::string probe = probe_module();
    const std::string probe_id = class_id_text(CLSID_ProbeObject);
    // The file carries the platform's module suffix, so that its content, not its name, is what
    // makes loading fail.
    const std::string garbage = (scratch / (std::string("garbage") + platform::module_suffix)).string();
    write_file(garbage, "this is text, not a module\n");

    struct Case {
        const char* name;
        std::string value;
        CFRESULT result;
        const char* reason;  // a part of the message
    };
    // Each value has one defect. The misplaced dash and the non-hex digit keep the full 38
    // characters, braces included, so a check of the length alone would let them through.
    // "||creation" leaves an empty identifier between the bars. A refusing module differs from the
    // other failures: its own result, RESULT_NO_DATA, is returned instead of RESULT_FAIL.
    const Case cases[] = {
        {"missing module", (scratch / "absent.so").string() + "|" + probe_id, RESULT_FAIL, "could not be loaded"},
        {"file that is no module", garbage + "|" + probe_id, RESULT_FAIL, "could not be loaded"},
        {"module without the entry points", module_path("foundation_incomplete_module") + "|" + probe_id,
         RESULT_FAIL, "lacks entry points"},
        {"module whose initialisation fails", module_path("foundation_refusing_module") + "|" + probe_id,
         RESULT_NO_DATA, "CfInitModule"},
        {"no '|'", probe, RESULT_FAIL, "malformed"},
        {"empty module path", "|" + probe_id, RESULT_FAIL, "malformed"},
        {"identifier too short", probe + "|{1D3031EA-E5CD-4C44-968A-76913F13CBD}", RESULT_FAIL, "malformed"},
        {"identifier without braces", probe + "|1D3031EA-E5CD-4C44-968A-76913F13CBDB", RESULT_FAIL, "malformed"},
        {"identifier without closing brace", probe + "|{1D3031EA-E5CD-4C44-968A-76913F13CBDB", RESULT_FAIL,
         "malformed"},
        {"identifier with a non-hex digit", probe + "|{1D3031EA-E5CD-4C44-968A-76913F13CBDG}", RESULT_FAIL,
         "malformed"},
        {"identifier with dashes misplaced", probe + "|{1D3031EAE-5CD-4C44-968A-76913F13CBDB}", RESULT_FAIL,
         "malformed"},
        {"identifier with text after it", probe + "|{1D3031EA-E5CD-4C44-968A-76913F13CBDB}x", RESULT_FAIL,
         "malformed"},
        {"identifier missing", probe + "||creation", RESULT_FAIL, "malformed"},
    };
    // Reading the count loads the probe if need be but does not initialise it. The value must be
    // the same after the loop, as none of these cases may get as far as creating an object.
    const uint32_t probe_calls = probe_state().create_calls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message left by the previous case, which has the same key and often the
        // same reason, could satisfy the check below.
        forget_trace();
        set_variable("CF_PLUGIN_BROKEN", c.value);
        void* plugin = &plugin;
        EXPECT_EQ(create(u"Broken", &plugin), c.result);
        EXPECT_EQ(plugin, nullptr);
        EXPECT_TRUE(traced({"Broken", c.reason}));
    }
    EXPECT_EQ(probe_state().create_calls, probe_calls) << "a malformed value reached the module";
}

TEST_F(FoundationFailureTest, MalformedValueInTheRegistryFileIsTracedWithTheKey)
{
    // The value is a module path with no '|' after it, hence no class identifier. The message must
    // quote that path, so the faulty entry can be found in the file.
    write_file(registry_file, "Broken = " + probe_module() + "\n");
    void* plugin = &plugin;
    EXPECT_EQ(create(u"Broken", &plugin), RESULT_FAIL);
    EXPECT_EQ(plugin, nullptr);
    EXPECT_TRUE(traced({"Broken", "malformed", probe_module()}));
}

// A value that cannot be taken apart is quoted with its password fields masked and nothing
// else changed, whether it came from the variable or from the registry file.
TEST_F(FoundationFailureTest, MalformedValueIsQuotedWithoutItsPassword)
{
    const std::string probe = probe_module();
    const std::string probe_id = class_id_text(CLSID_ProbeObject);
    const std::string typo_id = "{1D3031EA-E5CD-4C44-968A-76913F13CBDG}";
    const std::string bad_id = "class identifier is not of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    const std::string no_bar = "no '|' between module path and class identifier";
    struct Case {
        const char* name;
        std::string value;
        std::string shown;  // the value as the message quotes it
        const char* reason;
    };
    const Case cases[] = {
        {"URI user information, class id typo", probe + "|" + typo_id + "|postgresql://op:Pired5xq@db.example/expired",
         probe + "|" + typo_id + "|postgresql://op:********@db.example/expired", bad_id.c_str()},
        {"keyword, class id typo", probe + "|" + typo_id + "|host=db.example user=op password=Pired5xq dbname=expired",
         probe + "|" + typo_id + "|host=db.example user=op password=******** dbname=expired", bad_id.c_str()},
        {"quoted keyword, class id typo",
         probe + "|" + typo_id + "|host=db.example password='Pired5xq \\' and more' dbname=expired",
         probe + "|" + typo_id + "|host=db.example password=******** dbname=expired", bad_id.c_str()},
        {"URI, '|' missing before the class id", probe + probe_id + "|postgresql://op:Pired5xq@db.example/expired",
         probe + probe_id + "|postgresql://op:********@db.example/expired", bad_id.c_str()},
        {"keyword, no '|' at all", probe + probe_id + "password=Pired5xq host=db.example",
         probe + probe_id + "password=******** host=db.example", no_bar.c_str()},
        {"URI query, no '|' at all", probe + probe_id + "postgresql://db.example/expired?password=Pired5xq&port=5433",
         probe + probe_id + "postgresql://db.example/expired?password=********&port=5433", no_bar.c_str()},
    };
    const uint32_t probe_calls = probe_state().create_calls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool in_file : {false, true}) {
            SCOPED_TRACE(in_file ? "registry file" : "variable");
            forget_trace();
            if (in_file) {
                set_variable("CF_PLUGIN_BROKEN", std::nullopt);
                write_file(registry_file, "Broken = " + c.value + "\n");
            } else {
                set_variable("CF_PLUGIN_BROKEN", c.value);
            }
            void* plugin = &plugin;
            EXPECT_EQ(create(u"Broken", &plugin), RESULT_FAIL);
            EXPECT_EQ(plugin, nullptr);
            EXPECT_TRUE(traced({"CreateMainPluginByKey, key Broken: malformed value \"" + c.shown + "\": " + c.reason}));
            EXPECT_EQ(trace().find("Pired5xq"), std::string::npos) << trace();
        }
    }
    EXPECT_EQ(probe_state().create_calls, probe_calls) << "a malformed value reached the module";
}

TEST_F(FoundationFailureTest, ModuleThatFailedToLoadIsTriedAgain)
{
    // The path is registered before any file exists there, so the first call fails at loading.
    const auto late = scratch / (std::string("late_probe") + platform::module_suffix);
    set_variable("CF_PLUGIN_LATE", plugin_value(late.string(), CLSID_ProbeObject));
    void* plugin = &plugin;
    ASSERT_EQ(create(u"Late", &plugin), RESULT_FAIL);
    EXPECT_EQ(plugin, nullptr);
    EXPECT_TRUE(traced({"Late", late.string(), "could not be loaded"}));

    // The key and its value stay as they were; only the file appears. The second call succeeds
    // only if the failed load was not remembered.
    std::filesystem::copy_file(probe_module(), late);
    ASSERT_EQ(create(u"Late", &plugin), RESULT_OK) << trace();
    EXPECT_TRUE(release_sole_reference(plugin));
}

TEST_F(FoundationFailureTest, ModuleWhoseInitialisationFailedIsInitialisedAgain)
{
    set_variable("CF_PLUGIN_REFUSING",
                 plugin_value(module_path("foundation_refusing_module"), CLSID_ProbeObject));
    // The module refuses both times. As the trace is emptied before each call, the second round
    // passes only if CfInitModule's failure is reported anew.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        forget_trace();
        void* plugin = &plugin;
        EXPECT_EQ(create(u"Refusing", &plugin), RESULT_NO_DATA);
        EXPECT_EQ(plugin, nullptr);
        // Refused afresh each time, not remembered as a module that is being initialised.
        EXPECT_TRUE(traced({"Refusing", "CfInitModule", "0x80000007"}));
    }
}

TEST_F(FoundationFailureTest, RegistryFileThatDoesNotExistIsLikeOneWithoutTheKey)
{
    // Even the folder is absent, so the file cannot be opened. The caller gets the same result as
    // for a key that no entry names, not a failure of its own kind.
    set_variable("CF_PLUGIN_REGISTRY", (scratch / "no such folder" / "plugins.conf").string());
    void* plugin = &plugin;
    EXPECT_EQ(create(u"Probe", &plugin), RESULT_CLASS_NOT_AVAILABLE);
    EXPECT_EQ(plugin, nullptr);
    EXPECT_TRUE(traced({"Probe", "no plug-in registered"}));
}

TEST_F(FoundationFailureTest, FailureMessagesFollowTheLevelWordsLowThreeBits)
{
    struct Case {
        uint32_t level_word;
        bool traced;
    };
    // Only word & 7 counts, and it must be at least 2 for these messages: 0x0A & 7 is 2 and
    // traces, while 0x08 & 7 is 0 and 0x09 & 7 is 1, so both stay silent although the words are
    // larger than 2.
    const Case cases[] = {{0x02, true}, {0x07, true}, {0x0A, true}, {0x01, false}, {0x08, false}, {0x09, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level_word);
        forget_trace();
        trace_set_level(c.level_word);
        void* plugin = nullptr;
        EXPECT_EQ(create(u"Unregistered", &plugin), RESULT_CLASS_NOT_AVAILABLE);
        if (c.traced) {
            EXPECT_TRUE(traced({"Unregistered"}));
        } else {
            // The whole trace must be empty, not merely free of the key, so no other message may
            // slip through at these levels either.
            EXPECT_EQ(trace(), "");
        }
    }
}

TEST_F(FoundationFailureTest, BadArguments)
{
    // Registered, so that only the arguments can make the call fail.
    set_variable("CF_PLUGIN_PROBE", plugin_value(probe_module(), CLSID_ProbeObject));
    // The strings are made here and passed on directly, because create() builds a string from a
    // view and so could not pass a null key. Both are destroyed at the end, as the fixture checks
    // for leaked strings.
    CFSTR probe_key = CfCreateString(u"Probe");
    CFSTR empty_key = CfCreateString(u"");
    void* plugin = &plugin;
    struct Case {
        const char* name;
        CFSTR key;
        void** plugin;
        CFRESULT result;
    };
    // With both arguments null the result is RESULT_NULL_POINTER, which pins the order of the
    // checks: the plugin address comes before the key.
    const Case cases[] = {
        {"null plugin address", probe_key, nullptr, RESULT_NULL_POINTER},
        {"null plugin address and null key", nullptr, nullptr, RESULT_NULL_POINTER},
        {"null key", nullptr, &plugin, RESULT_INVALID_ARG},
        {"empty key", empty_key, &plugin, RESULT_INVALID_ARG},
    };
    const uint32_t probe_calls = probe_state().create_calls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share this variable, so the non-null start is restored each time; otherwise
        // the null left by one case would let the next pass.
        plugin = &plugin;
        EXPECT_EQ(CreateMainPluginByKey(c.key, c.plugin), c.result);
        if (c.plugin != nullptr) {
            EXPECT_EQ(plugin, nullptr);
        }
    }
    EXPECT_EQ(probe_state().create_calls, probe_calls);
    (void)CfDestroyString(probe_key);
    (void)CfDestroyString(empty_key);
}

}  // namespace
}  // namespace cf::foundation::test

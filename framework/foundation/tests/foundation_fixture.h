// What every foundation test shares: a scratch folder, the variables it sets (restored
// afterwards), a trace file to read the library's messages from, a check that no string leaked,
// and access to the probe plug-in's report.
#ifndef CF_FOUNDATION_TESTS_FOUNDATION_FIXTURE_H
#define CF_FOUNDATION_TESTS_FOUNDATION_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "probe_plugin.h"

namespace cf::foundation::test {

// Folder of the test program, where every module and library of the build lies.
std::string bin_folder();
// A module built beside the tests, by its target name.
std::string module_path(const std::string& name);
inline std::string probe_module() { return module_path("foundation_probe_plugin"); }

std::string class_id_text(const CfGuid& id);
// "<module>|{class}" and, when given, "|<creation>".
std::string plugin_value(const std::string& module, const CfGuid& class_id,
                         std::optional<std::string_view> creation = std::nullopt);

// The report of the probe at `module` (a copy is a probe of its own), fetched from the module
// directly: loading it if need be, but never initialising it.
ProbeState probe_state(const std::string& module = probe_module());

::testing::AssertionResult same_id(const CfGuid& actual, const CfGuid& expected);
// The probe received this creation string (nullopt: none at all).
::testing::AssertionResult received_creation(const ProbeCall& call, std::optional<std::u16string_view> expected);
// `plugin` is an ICfUnknown holding exactly one reference, which this gives back.
::testing::AssertionResult release_sole_reference(void* plugin);

class FoundationTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Restored when the test ends; nullopt unsets.
    void set_variable(const std::string& name, std::optional<std::string> value);
    void write_file(const std::filesystem::path& path, std::string_view content);

    // CreateMainPluginByKey with a string made from `key`.
    CFRESULT create(std::u16string_view key, void** plugin);
    // Creates through `key`, expecting success, and returns the probe's record of the call.
    ::testing::AssertionResult create_probe(std::u16string_view key, ProbeCall& call);

    std::string trace() const;
    // A level-2 line of the foundation's engine contains every fragment.
    ::testing::AssertionResult traced(std::initializer_list<std::string_view> fragments) const;
    void forget_trace();

    std::filesystem::path scratch;
    std::filesystem::path registry_file;  // CF_PLUGIN_REGISTRY points here; absent until written

private:
    std::map<std::string, std::optional<std::string>> saved_variables_;
    uint32_t live_strings_ = 0;
    volatile uint32_t* level_word_ = nullptr;
    uint32_t saved_level_ = 0;
};

}  // namespace cf::foundation::test

#endif  // CF_FOUNDATION_TESTS_FOUNDATION_FIXTURE_H

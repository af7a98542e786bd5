// What component tests share: the module loaded as a host loads it, the scripted data source,
// trace capture, framework strings made from literals, and a fixture that proves that nothing
// leaked by the end of every test.
#ifndef USERPROFILE_TESTS_COMPONENT_HOST_H
#define USERPROFILE_TESTS_COMPONENT_HOST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "framework/cxx/text_of.h"
#include "plugins/scripted/scripted_source.h"
#include "userprofile/userprofile.h"

namespace support {

// The folder of the running test program: bin/ of the build tree.
std::string bin_dir();
std::string module_file(const std::string& base);  // bin/<base>.so or .dll

// The component module, loaded once per process through the platform's module loading.
struct ComponentModule {
    void* handle = nullptr;
    CfInitModuleFn init = nullptr;
    CfCreateInstanceModuleFn create = nullptr;
    CfExitModuleFn exit = nullptr;
};
const ComponentModule& component_module();

// A component created through the entry points, one reference held.
cf::com_ptr<VizAru::IUserProfileComponent> create_component();

// The scripted plug-in's control, and the data-source key pointed at that plug-in.
scripted::Control& scripted_control();
void use_scripted_source();

// A framework string made from a literal, destroyed at the end of its scope.
class Str {
public:
    Str(const char16_t* text) : s_(CfCreateString(text)) {}  // NOLINT: literals read naturally
    Str(const std::u16string& text) : s_(nullptr) { (void)CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), s_.put()); }
    operator CFSTR() const noexcept { return s_.get(); }  // NOLINT
    CFSTR get() const noexcept { return s_.get(); }

private:
    cf::unique_string s_;
};

using cf::text_of;
std::string utf8(const std::u16string& text);

// Trace lines written while the capture lives (CF_TRACE_FILE pointed at a file of its own).
struct TraceLine {
    uint32_t level = 0;
    std::string category;
    std::string message;
};
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::vector<TraceLine> lines() const;
    // Lines of the component only (category Core/UserProfileComponent).
    std::vector<TraceLine> component_lines() const;
    void clear();

private:
    std::string path_;
};

// Values as a test sees them.
std::vector<std::u16string> strings_of(const CfVariant& value);  // a string or an array of strings
CfVariant string_variant(const char16_t* text);                 // caller clears
CfVariant integer_variant(int32_t number);                      // tag 0x3, nothing to clear
CfVariant array_variant(const std::vector<std::u16string>& values, int32_t lower = 0);  // caller clears

// Fixture: the scripted source as the data source, its script reset, trace captured at
// level 4, and at the end no leaked string, array, plug-in instance or answer object.
class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    scripted::Control& control() { return scripted_control(); }
    // A new component with `context` initialised (RESULT_OK expected).
    cf::com_ptr<VizAru::IUserProfileComponent> component_with(const char16_t* context = u"Plant1");

    std::unique_ptr<TraceCapture> trace;

private:
    uint32_t strings_at_start_ = 0;
    uint32_t arrays_at_start_ = 0;
};

}  // namespace support

#endif  // USERPROFILE_TESTS_COMPONENT_HOST_H

/*
 * Drives a profile component or a bare plug-in instance and turns the answers into plain
 * containers that tests compare and print. Variant trees are walked by TreeReader, while
 * `describe` and its kin give the text for failed comparisons. The fixture methods depend on
 * order: start_checks creates the trace that source_failures reads and takes the counts that
 * finish_checks compares against. Environment variables are noted before their first change and
 * stay changed until restore_variables runs. Modules loaded by instance_of stay in a cache shared
 * by every fixture in the process.
 */
#include "plugins/common/tests/source_test.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "cf/cf_trace.h"
#include "framework/mapobject/exchange_tree.h"
#include "platform/platform.h"
#include "plugins/common/tests/source_contract.h"

namespace source_test {
namespace {

using support::Str;

// A tree's users, keys and values as the walk reports them; it goes on past every fault, so
// that an entry without a map below it comes out empty.
class TreeReader final : public VizAru::exchange::Visitor {
public:
    // Keys are read into `keys` until a user is reported, then into that user's.
    explicit TreeReader(Keys* keys = nullptr) : keys_(keys) {}

    // Indexing creates the user's entry at once, so a user without keys still appears, with an
    // empty map. Later keys go to this user until the next one is reported.
    void user(cf::unique_string& name, const CfVariant&) override { keys_ = &users[support::text_of(name.get())]; }
    void key(cf::unique_string& name, const CfVariant&) override
    {
        // Needs `keys_` set, either by the constructor or by an earlier user. The entry exists
        // from here on, even if no value follows.
        values_ = &(*keys_)[support::text_of(name.get())];
    }
    // Relies on the walk reporting a key before its values; `values_` is null until then.
    void value(cf::unique_string& name, const CfVariant&) override { values_->insert(support::text_of(name.get())); }
    bool go_on(const VizAru::exchange::Outcome&) override { return true; }

    Users users;

private:
    Keys* keys_;
    Values* values_ = nullptr;
};

}  // namespace

std::string describe(const std::u16string& text)
{
    std::ostringstream out;
    out << '"';
    for (const char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F && unit != u'\\') {
            out << static_cast<char>(unit);
        } else {
            // A backslash, "u", four hex digits and the closing NUL take 7 bytes; a 16-bit unit
            // never needs a fifth digit.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
            out << escaped;
        }
    }
    out << '"';
    return out.str();
}

std::string describe(const Users& users)
{
    std::ostringstream out;
    out << '{';
    for (const auto& [user, keys] : users) {
        out << ' ' << describe(user) << ": {";
        for (const auto& [key, values] : keys) {
            out << ' ' << describe(key) << ": [";
            // A value of 41 units or more is shown by its length alone, so two different long
            // values of equal length look the same in the message, though same_users still tells
            // them apart.
            for (const auto& value : values) out << ' ' << (value.size() > 40 ? "<" + std::to_string(value.size()) + " units>" : describe(value));
            out << " ]";
        }
        out << " }";
    }
    out << " }";
    return out.str();
}

::testing::AssertionResult same_users(const Users& expected, const Users& actual)
{
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << describe(expected) << "\n  actual " << describe(actual);
}

std::u16string units(std::initializer_list<char16_t> list)
{
    // The list carries its own length, so a NUL unit doesn't end the text as it would in a literal
    // read through a pointer.
    return std::u16string(list);
}

namespace {

std::string describe_rows(const std::vector<ViewRow>& rows)
{
    std::string out;
    for (const ViewRow& row : rows) {
        out += "\n  (";
        // Quotes keep a column holding the text NULL apart from a missing one. The cut at 60
        // counts bytes, so it may split a UTF-8 character.
        for (const auto& column : row) out += (column ? "'" + column->substr(0, 60) + "'" : "NULL") + ", ";
        out += ")";
    }
    return out;
}

}  // namespace

::testing::AssertionResult same_rows(std::vector<ViewRow> expected, std::vector<ViewRow> shown)
{
    // Both vectors are the function's own copies, so sorting leaves the caller's order alone.
    // Duplicates count: a row shown twice but expected once fails.
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    if (shown == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the view shows" << describe_rows(shown) << "\nexpected"
                                         << describe_rows(expected);
}

Users users_in(const CfVariant& tree)
{
    TreeReader reader;
    (void)VizAru::exchange::visit(tree, reader);
    // A member of a local object isn't moved implicitly on return; without std::move the whole map
    // would be copied.
    return std::move(reader.users);
}

namespace {

// `operation` (a member of the component's interface) with `value` as a one-string variant,
// cleared again.
template <class Operation>
CFRESULT with_value(const Host& host, Operation operation, const char16_t* context, const char16_t* user,
                    const char16_t* key, const std::u16string& value)
{
    // The variant belongs to this function and is cleared after the call whether the operation
    // succeeded or not.
    CfVariant v = support::string_variant(value.c_str());
    const CFRESULT result = (host.get()->*operation)(Str(context), Str(user), Str(key), &v);
    (void)CfVariantClear(&v);
    return result;
}

}  // namespace

CFRESULT add(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key, const std::u16string& value)
{
    return with_value(host, &VizAru::IUserProfileComponent::Add, context, user, key, value);
}

CFRESULT remove_value(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
                      const std::u16string& value)
{
    return with_value(host, &VizAru::IUserProfileComponent::Remove, context, user, key, value);
}

CFRESULT update(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
                const std::u16string& value)
{
    return with_value(host, &VizAru::IUserProfileComponent::Update, context, user, key, value);
}

Values read(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key, CFRESULT* result)
{
    cf::unique_variant out;
    const CFRESULT got = host->Read(Str(context), Str(user), Str(key), out.get());
    if (result != nullptr) *result = got;
    const auto strings = support::strings_of(*out.get());
    return Values(strings.begin(), strings.end());
}

Keys profile_of(const Host& host, const char16_t* context, const char16_t* user, CFRESULT* result)
{
    cf::unique_variant out;
    const CFRESULT got = host->ReadAll(Str(context), Str(user), out.get());
    if (result != nullptr) *result = got;
    Keys keys;
    // ReadAll answers one user's tree, which has no user level, so the reader gets its target map
    // up front and the walk starts at the keys.
    TreeReader reader(&keys);
    (void)VizAru::exchange::visit(*out.get(), reader, VizAru::exchange::Level::keys);
    return keys;
}

void CheckedTest::start_checks()
{
    trace = std::make_unique<support::TraceCapture>();
    trace_set_level(4);
    // The counts are a baseline: strings and arrays already alive here are not held against the
    // test.
    strings_at_start_ = CfDebugLiveStrings();
    arrays_at_start_ = CfDebugLiveArrays();
}

void CheckedTest::finish_checks()
{
    // `trace` doubles as the mark that start_checks ran; without it there is no baseline to
    // compare with.
    if (!trace) return;  // skipped before it started
    // Anything still holding a string now counts as a leak, so hosts and sources must be released
    // before this call.
    EXPECT_EQ(CfDebugLiveStrings(), strings_at_start_) << "strings leaked";
    EXPECT_EQ(CfDebugLiveArrays(), arrays_at_start_) << "arrays leaked";
    trace.reset();
    trace_set_level(2);
}

void CheckedTest::restore_variables()
{
    for (const auto& [variable, value] : saved_variables_)
        cf::platform::set_environment(variable.c_str(), value ? value->c_str() : nullptr);
    // Emptied so that a later keep_variable notes the current value afresh.
    saved_variables_.clear();
}

std::string plugin_value(const SourcePlugin& plugin, const std::optional<std::string>& creation)
{
    std::string value = support::module_file(plugin.module) + "|" + plugin.class_id_text;
    // No creation string gives "file|class", while an empty one gives "file|class|" with a
    // trailing bar; the two stay distinct.
    if (creation) value += "|" + *creation;
    return value;
}

cf::com_ptr<IUserProfileDatasource> instance_of(const SourcePlugin& plugin, const std::u16string& creation)
{
    static std::mutex mutex;
    static std::map<std::string, SourceModule> modules;
    SourceModule module;
    {
        // The lock is held during loading as well, so two threads asking for the same module can't
        // both load it. The entry points are copied out, and the instance is created after the
        // lock is released.
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = modules.find(plugin.module);
        module = found != modules.end() ? found->second : (modules[plugin.module] = load_source_module(plugin.module));
    }
    cf::com_ptr<IUserProfileDatasource> source;
    EXPECT_NE(module.create, nullptr) << plugin.module;
    // The expectation above doesn't end the test, so the caller gets a null pointer here and has
    // to cope with it.
    if (module.create == nullptr) return source;
    EXPECT_EQ(module.create(plugin.class_id, nullptr, &IID_IUserProfileDatasource, Str(creation), source.put_void()),
              RESULT_OK);
    return source;
}

void SourceTest::use_creation_string(const std::optional<std::string>& creation)
{
    set_variable("CF_PLUGIN_USERPROFILESOURCE", plugin_value(plugin_, creation));
}

cf::com_ptr<IUserProfileDatasource> SourceTest::instance_with(const std::u16string& creation)
{
    return instance_of(plugin_, creation);
}

Host SourceTest::host_with(const char16_t* context, CFRESULT expected)
{
    Host host = support::create_component();
    const CFRESULT initialised = host->Initialize(Str(context));
    // A mismatch is recorded without stopping the test, and the host is returned either way.
    // Reading the failure lines needs the trace from start_checks.
    if (initialised != expected) {
        std::string lines;
        for (const auto& line : source_failures()) lines += "\n  " + line.message;
        ADD_FAILURE() << "Initialize of " << describe(context) << " answered " << initialised << ", not " << expected
                      << "; the plug-in's failure lines:" << lines;
    }
    return host;
}

void CheckedTest::keep_variable(const char* name)
{
    // The first note wins. If an unset variable is set to "5" and then "7", the second call
    // returns here and the variable still ends up unset, not "5".
    if (saved_variables_.count(name) != 0) return;
    const char* old = std::getenv(name);
    saved_variables_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
}

void CheckedTest::set_variable(const char* name, const std::optional<std::string>& value)
{
    // Must come before the change, or the new value would be noted as the old one.
    keep_variable(name);
    cf::platform::set_environment(name, value ? value->c_str() : nullptr);
}

std::vector<support::TraceLine> SourceTest::source_failures() const
{
    std::vector<support::TraceLine> out;
    for (const auto& line : trace->lines())
        if (line.category == category_ && line.level == 2) out.push_back(line);
    return out;
}

std::string SourceTest::failure_lines() const
{
    std::string lines;
    for (const auto& line : source_failures()) lines += "\n  " + line.message;
    return lines;
}

::testing::AssertionResult SourceTest::failure_traced(const std::vector<std::string>& parts) const
{
    const auto lines = source_failures();
    for (const auto& line : lines) {
        bool all = true;
        // All parts must be in one line; parts spread over two lines don't match. With no parts,
        // any level-2 line of the plug-in is enough, but having none still fails.
        for (const auto& part : parts) all = all && line.message.find(part) != std::string::npos;
        if (all) return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "no level-2 line of the plug-in holds all of:";
    for (const auto& part : parts) failure << " [" << part << "]";
    failure << "; its lines:";
    for (const auto& line : lines) failure << "\n  " << line.message;
    return failure;
}

}  // namespace source_test

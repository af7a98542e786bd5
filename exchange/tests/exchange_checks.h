// What the exchange tests share: profiles as the scripted source sees them, checkers over the
// component's trace lines, and short ways to ask the component whether a context exists.
#ifndef USERPROFILE_EXCHANGE_CHECKS_H
#define USERPROFILE_EXCHANGE_CHECKS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/component_host.h"

namespace exchange_checks {

using scripted::Call;
using scripted::Keys;
using scripted::LoadShape;
using scripted::Users;
using scripted::Values;
using support::Str;
using Component = cf::com_ptr<VizAru::IUserProfileComponent>;

inline std::string hex(CFRESULT code)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(static_cast<uint32_t>(code) >> shift) & 0xFu];
    return out;
}

inline std::string describe(const Users& users)
{
    std::string out = "{";
    for (const auto& [user, keys] : users) {
        out += " " + support::utf8(user) + ":{";
        for (const auto& [key, values] : keys) {
            out += " " + support::utf8(key) + ":[";
            for (const auto& value : values) out += " " + support::utf8(value);
            out += " ]";
        }
        out += " }";
    }
    return out + " }";
}

inline ::testing::AssertionResult same_profiles(const Users& expected, const Users& actual)
{
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << describe(expected) << "\n  actual " << describe(actual);
}

// The component's trace lines that have this level and this message, exactly.
inline std::size_t lines_with(const support::TraceCapture& trace, uint32_t level, const std::string& message)
{
    std::size_t found = 0;
    for (const auto& line : trace.component_lines())
        if (line.level == level && line.message == message) ++found;
    return found;
}

inline std::string all_lines(const support::TraceCapture& trace)
{
    std::string out;
    for (const auto& line : trace.component_lines())
        out += "\n    [" + std::to_string(line.level) + "] " + line.message;
    return out.empty() ? " (none)" : out;
}

// Exactly one component line of this level and message.
inline ::testing::AssertionResult traced_once(const support::TraceCapture& trace, uint32_t level,
                                              const std::string& message)
{
    const std::size_t found = lines_with(trace, level, message);
    if (found == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << found << " lines [" << level << "] \"" << message
                                         << "\"; the component wrote:" << all_lines(trace);
}

// Exactly one component line of this level that begins with `prefix` and ends with `suffix`
// (exception messages carry the description as an appended parameter).
inline ::testing::AssertionResult traced_once_around(const support::TraceCapture& trace, uint32_t level,
                                                     const std::string& prefix, const std::string& suffix)
{
    std::size_t found = 0;
    for (const auto& line : trace.component_lines()) {
        const std::string& m = line.message;
        if (line.level == level && m.size() >= prefix.size() + suffix.size() && m.compare(0, prefix.size(), prefix) == 0 &&
            m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++found;
    }
    if (found == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << found << " lines [" << level << "] \"" << prefix << "..." << suffix
                                         << "\"; the component wrote:" << all_lines(trace);
}

// No component line of level 2 (failures) at all.
inline ::testing::AssertionResult no_failure_traced(const support::TraceCapture& trace)
{
    for (const auto& line : trace.component_lines())
        if (line.level <= 2) return ::testing::AssertionFailure() << "the component wrote:" << all_lines(trace);
    return ::testing::AssertionSuccess();
}

// The context is not in the store: Read on it reports exactly that.
inline ::testing::AssertionResult context_absent(VizAru::IUserProfileComponent& component,
                                                 support::TraceCapture& trace, const char16_t* name)
{
    trace.clear();
    cf::unique_variant value;
    const CFRESULT read = component.Read(Str(name), Str(u"probe"), Str(u"probe"), value.get());
    const std::string message = "CUserProfile::Read, Context " + support::utf8(name) + " not found";
    const std::size_t found = lines_with(trace, 2, message);
    trace.clear();
    if (read == RESULT_NOT_FOUND && found == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Read gave " << hex(read) << " with " << found << " lines \"" << message << "\"";
}

// The context is in the store: Read of a user it does not hold gets as far as the user.
inline ::testing::AssertionResult context_present(VizAru::IUserProfileComponent& component,
                                                  support::TraceCapture& trace, const char16_t* name)
{
    trace.clear();
    cf::unique_variant value;
    const CFRESULT read = component.Read(Str(name), Str(u"nobody-here"), Str(u"probe"), value.get());
    const std::size_t found = lines_with(trace, 2, "CUserProfile::Read, User nobody-here not found");
    trace.clear();
    if (read == RESULT_NOT_FOUND && found == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "context " << support::utf8(name) << " not usable: Read gave " << hex(read);
}

// Commits `context` and checks what its data source's Save received: the name, the profiles,
// and the shape the component writes.
inline ::testing::AssertionResult commits(VizAru::IUserProfileComponent& component, scripted::Control& control,
                                          const char16_t* context, const std::u16string& saved_name,
                                          const Users& expected)
{
    const std::size_t before = control.calls_of(Call::Kind::save).size();
    const CFRESULT committed = component.Commit(Str(context));
    if (committed != RESULT_OK)
        return ::testing::AssertionFailure() << "Commit gave " << hex(committed);
    const auto saves = control.calls_of(Call::Kind::save);
    if (saves.size() != before + 1) return ::testing::AssertionFailure() << "Save was not called once";
    const Call& save = saves.back();
    if (save.name != saved_name)
        return ::testing::AssertionFailure() << "Save received the name " << support::utf8(save.name) << ", not "
                                             << support::utf8(saved_name);
    if (!save.tree_well_formed) return ::testing::AssertionFailure() << "the tree Save received is ill-formed";
    return same_profiles(expected, save.tree);
}

// The instance whose Save the last Commit reached.
inline int last_saving_instance(scripted::Control& control)
{
    const auto saves = control.calls_of(Call::Kind::save);
    return saves.empty() ? 0 : saves.back().instance;
}

}  // namespace exchange_checks

#endif  // USERPROFILE_EXCHANGE_CHECKS_H

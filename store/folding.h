// Folding: the lower-cased form under which contexts, users and keys are stored and found.
// The locale is the platform's folding locale (the user-default one on Windows, C.UTF-8 on
// Linux whatever the environment says), made once at module load;
// its lower-case mapping of every 16-bit unit is taken into a table then, so that folding a
// name costs one pass over it and no call into the C run-time.
#ifndef USERPROFILE_FOLDING_H
#define USERPROFILE_FOLDING_H

#include <cstddef>
#include <memory>

#include "platform/platform.h"
#include "framework/cxx/cf_string.h"

namespace VizAru {

class FoldingLocale {
public:
    FoldingLocale() noexcept;
    ~FoldingLocale();
    FoldingLocale(const FoldingLocale&) = delete;
    FoldingLocale& operator=(const FoldingLocale&) = delete;

    bool has_locale() const noexcept { return locale_ != nullptr; }
    void lower(char16_t* text, std::size_t length) const noexcept;

private:
    cf::platform::locale_handle locale_ = nullptr;
    std::unique_ptr<char16_t[]> table_;  // 65536 units; null when it could not be had
};

// The module-wide folding locale, installed by the module's load sequence. Without one
// (before load, after unload) names fold unchanged.
void install_folding_locale(const FoldingLocale* locale) noexcept;
const FoldingLocale* folding_locale() noexcept;

// A caller's name folded into a buffer of the call's own: the text and the emptiness of
// CCfString::copy_of(name).fold(), without a framework string or a record being made, so that
// finding a name in the store allocates nothing (unless the name is too long for the buffer).
class FoldedName {
public:
    explicit FoldedName(CFSTR name);
    FoldedName(const FoldedName&) = delete;
    FoldedName& operator=(const FoldedName&) = delete;

    // Zero-terminated, up to the first zero unit of the folded form, as the folded string holds.
    const CfChar* text() const noexcept { return text_; }
    bool empty() const noexcept { return text_[0] == 0; }
    OrdinalText probe() const noexcept { return OrdinalText{text_}; }
    // A holder of a new framework string with this text: what fold() would have made.
    CCfString holder() const { return CCfString::from_text(text_); }

private:
    static constexpr std::size_t kInlineUnits = 64;
    CfChar inline_[kInlineUnits];
    std::unique_ptr<CfChar[]> heap_;
    const CfChar* text_ = inline_;
};

}  // namespace VizAru

#endif  // USERPROFILE_FOLDING_H

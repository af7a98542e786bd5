// Folding: the lower-cased form under which contexts, users and keys are stored and found.
// The locale is the user-default locale's character classification, made once at module load;
// its lower-case mapping of every 16-bit unit is taken into a table then, so that folding a
// name costs one pass over it and no call into the C run-time.
#ifndef USERPROFILE_FOLDING_H
#define USERPROFILE_FOLDING_H

#include <cstddef>
#include <memory>

#include "platform/platform.h"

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

}  // namespace VizAru

#endif  // USERPROFILE_FOLDING_H

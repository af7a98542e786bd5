// Folding: the lower-cased form under which contexts, users and keys are stored and found, by
// the component and the data sources alike. The locale is the platform's folding locale (the
// user-default one on Windows, C.UTF-8 on Linux whatever the environment says); its lower-case
// mapping of every 16-bit unit is taken into a table when it is made, so that folding a name
// costs one pass over it and no call into the C run-time.
#ifndef CF_TEXT_FOLDING_H
#define CF_TEXT_FOLDING_H

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace cf::text {

class FoldingLocale {
public:
    FoldingLocale() noexcept;
    ~FoldingLocale();
    FoldingLocale(const FoldingLocale&) = delete;
    FoldingLocale& operator=(const FoldingLocale&) = delete;

    bool has_locale() const noexcept { return locale_ != nullptr; }
    // Lower-cases `length` units in place, unit by unit; a zero unit stays zero.
    void lower(char16_t* text, std::size_t length) const noexcept;

private:
    platform::locale_handle locale_ = nullptr;
    std::unique_ptr<char16_t[]> table_;  // 65536 units; null when it could not be had
};

// The module-wide folding locale, installed by a module's load sequence. Without one (before
// load, after unload) names fold unchanged.
void install_folding_locale(const FoldingLocale* locale) noexcept;
const FoldingLocale* folding_locale() noexcept;

// Folds `length` units in place under the installed locale.
void fold(char16_t* text, std::size_t length) noexcept;

// A text folded into a buffer of its own, zero-terminated: `Inline` units live in the object
// (on the caller's stack), so that folding a short name allocates nothing; the size of a long
// one is checked before it is allocated.
template <std::size_t Inline>
class FoldedText {
public:
    FoldedText(const char16_t* text, std::size_t length)
    {
        inline_[0] = 0;
        if (length < 1) return;
        char16_t* buffer = inline_;
        if (length >= Inline) {
            if (length >= std::numeric_limits<std::size_t>::max() / sizeof(char16_t)) throw std::bad_alloc();
            heap_.reset(new char16_t[length + 1]);
            buffer = heap_.get();
        }
        for (std::size_t i = 0; i < length; ++i) buffer[i] = text[i];
        buffer[length] = 0;
        fold(buffer, length);
        text_ = buffer;
    }
    FoldedText(const FoldedText&) = delete;
    FoldedText& operator=(const FoldedText&) = delete;

    // Zero-terminated; a text with inner zero units reads as far as the first of them.
    const char16_t* text() const noexcept { return text_; }
    bool empty() const noexcept { return text_[0] == 0; }

private:
    char16_t inline_[Inline];
    std::unique_ptr<char16_t[]> heap_;
    const char16_t* text_ = inline_;
};

}  // namespace cf::text

#endif  // CF_TEXT_FOLDING_H

/*
 * Lower-cases names through a table filled once per FoldingLocale, and publishes one such object
 * to fold() through an atomic pointer. If the table could not be allocated, lower() asks the
 * platform instead.
 */
#include "framework/text/folding.h"

#include <atomic>

namespace cf::text {
namespace {
// Not owned: the installed object must outlive its installation and the folds still using it.
// Release and acquire make its finished table visible to other threads.
std::atomic<const FoldingLocale*> g_folding{nullptr};
constexpr std::size_t kUnits = 0x10000;
}  // namespace

FoldingLocale::FoldingLocale() noexcept : locale_(platform::create_user_locale())
{
    if (locale_ == nullptr) return;
    // Does not throw, as the constructor is noexcept; a null table is a valid state.
    table_.reset(new (std::nothrow) char16_t[kUnits]);
    if (!table_) return;
    for (std::size_t unit = 0; unit < kUnits; ++unit) table_[unit] = static_cast<char16_t>(unit);
    // Unit by unit, exactly as the run-time lowers a text; a zero unit stays zero.
    for (std::size_t unit = 1; unit < kUnits; ++unit) platform::lower_case(locale_, &table_[unit], 1);
}

FoldingLocale::~FoldingLocale()
{
    platform::free_locale(locale_);
}

void FoldingLocale::lower(char16_t* text, std::size_t length) const noexcept
{
    if (table_) {
        for (std::size_t i = 0; i < length; ++i) text[i] = table_[static_cast<std::uint16_t>(text[i])];
    } else {
        platform::lower_case(locale_, text, length);
    }
}

void install_folding_locale(const FoldingLocale* locale) noexcept
{
    g_folding.store(locale, std::memory_order_release);
}

const FoldingLocale* folding_locale() noexcept
{
    return g_folding.load(std::memory_order_acquire);
}

void fold(char16_t* text, std::size_t length) noexcept
{
    if (const FoldingLocale* locale = folding_locale()) locale->lower(text, length);
}

}  // namespace cf::text

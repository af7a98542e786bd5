/*
 * Lower-cases names through a table with one entry per 16-bit unit, filled once when a
 * FoldingLocale is made. The installed locale is reached through one atomic pointer, and both
 * FoldedName and CCfString::fold copy a name, end it with a zero and lower it there. The two must
 * give the same text, or a lookup would miss names stored folded.
 */
#include "store/folding.h"

#include <atomic>
#include <limits>
#include <new>

#include "framework/cxx/cf_string.h"

namespace VizAru {
namespace {
std::atomic<const FoldingLocale*> g_folding{nullptr};
constexpr std::size_t kUnits = 0x10000;
}  // namespace

FoldingLocale::FoldingLocale() noexcept : locale_(cf::platform::create_user_locale())
{
    if (locale_ == nullptr) return;
    // The constructor is noexcept, so a failed allocation must not throw; table_ then stays null
    // and lower calls the platform for each text.
    table_.reset(new (std::nothrow) char16_t[kUnits]);
    if (!table_) return;
    // Each entry starts as its own unit because the mapping works in place: entry 0x41 holds 'A'
    // until the next loop makes it 'a'.
    for (std::size_t unit = 0; unit < kUnits; ++unit) table_[unit] = static_cast<char16_t>(unit);
    // Unit by unit, exactly as the run-time lowers a text; a zero unit stays zero.
    for (std::size_t unit = 1; unit < kUnits; ++unit) cf::platform::lower_case(locale_, &table_[unit], 1);
}

FoldingLocale::~FoldingLocale()
{
    cf::platform::free_locale(locale_);
}

void FoldingLocale::lower(char16_t* text, std::size_t length) const noexcept
{
    if (table_) {
        for (std::size_t i = 0; i < length; ++i) text[i] = table_[static_cast<uint16_t>(text[i])];
    } else {
        cf::platform::lower_case(locale_, text, length);
    }
}

void install_folding_locale(const FoldingLocale* locale) noexcept
{
    // Only the pointer is kept, so the caller must keep the locale alive while it is installed.
    // Release pairs with the acquire in folding_locale, so a reader that sees the pointer sees the
    // filled table.
    g_folding.store(locale, std::memory_order_release);
}

const FoldingLocale* folding_locale() noexcept
{
    return g_folding.load(std::memory_order_acquire);
}

FoldedName::FoldedName(CFSTR name)
{
    // Set before the early return, since text_ already points here and empty() reads its first
    // unit.
    inline_[0] = 0;
    const uint32_t n = name != nullptr ? CfStringLen(name) : 0;
    if (n < 1) return;
    const std::size_t units = static_cast<std::size_t>(n) + 1;
    CfChar* buffer = inline_;
    // A name of 63 units plus its zero just fits inline; one of 64 goes to the heap.
    if (units > kInlineUnits) {
        if (units > std::numeric_limits<std::size_t>::max() / sizeof(CfChar)) throw std::bad_alloc();
        heap_.reset(new CfChar[units]);
        buffer = heap_.get();
    }
    for (std::size_t i = 0; i < n; ++i) buffer[i] = name[i];
    buffer[n] = 0;
    if (const FoldingLocale* locale = folding_locale()) locale->lower(buffer, n);
    text_ = buffer;
}

CCfString CCfString::fold() const
{
    CCfString result(*this);
    if (!result.has_record()) return result;
    const uint32_t n = result.length();
    if (n < 1) return result;

    // Short names fold on the stack; the size of a long one is checked before it is allocated.
    constexpr std::size_t kStackUnits = 128;
    CfChar stack[kStackUnits];
    std::unique_ptr<CfChar[]> heap;
    CfChar* buffer = stack;
    const std::size_t units = static_cast<std::size_t>(n) + 1;
    if (units > kStackUnits) {
        if (units > std::numeric_limits<std::size_t>::max() / sizeof(CfChar)) throw std::bad_alloc();
        heap.reset(new CfChar[units]);
        buffer = heap.get();
    }
    const CfChar* source = text();
    for (std::size_t i = 0; i < n; ++i) buffer[i] = source[i];
    buffer[n] = 0;
    if (const FoldingLocale* locale = folding_locale()) locale->lower(buffer, n);
    // Reads up to the first zero, so a name with a zero inside is cut there.
    result = from_text(buffer);
    return result;
}

}  // namespace VizAru

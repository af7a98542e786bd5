#include "level_word.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cf::trace {
namespace {

constexpr std::uint32_t default_level = 2;

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// CF_TRACE_LEVEL as a decimal number between optional blanks; anything else means the default.
std::uint32_t level_from_environment() noexcept
{
    const char* value = std::getenv("CF_TRACE_LEVEL");
    if (value == nullptr) return default_level;
    std::string_view text(value);
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    std::uint32_t level = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return default_level;
    return level;
}

// Plain storage so that its address can be handed out as the word the callers read; this
// library only touches it through atomic_ref.
alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t level_word = level_from_environment();

}  // namespace

volatile std::uint32_t* level_word_address() noexcept
{
    return &level_word;
}

std::uint32_t current_level_word() noexcept
{
    return std::atomic_ref<std::uint32_t>(level_word).load(std::memory_order_relaxed);
}

void store_level_word(std::uint32_t value) noexcept
{
    std::atomic_ref<std::uint32_t>(level_word).store(value, std::memory_order_relaxed);
}

}  // namespace cf::trace

// The library-wide level word: its low three bits are the highest message level written.
#ifndef CF_TRACE_LEVEL_WORD_HPP
#define CF_TRACE_LEVEL_WORD_HPP

#include <cstdint>

namespace cf::trace {

// The address handed to every engine's owner, who reads it without a lock.
volatile std::uint32_t* level_word_address() noexcept;
std::uint32_t current_level_word() noexcept;
void store_level_word(std::uint32_t value) noexcept;

}  // namespace cf::trace

#endif  // CF_TRACE_LEVEL_WORD_HPP

// Counts of the strings and arrays alive now, so that tests can prove that nothing leaked.
#ifndef CF_CORE_LIVE_COUNTERS_H
#define CF_CORE_LIVE_COUNTERS_H

namespace cf::core {

void string_created() noexcept;
void string_destroyed() noexcept;
void array_created() noexcept;
void array_destroyed() noexcept;

}  // namespace cf::core

#endif  // CF_CORE_LIVE_COUNTERS_H

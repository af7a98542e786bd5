// ReaderSlots: a small number for each thread that reads, so that the component's lock can give
// every reading thread a counter on a cache line of its own. A thread gets the lowest free number
// on its first read, keeps it while it lives and gives it back when it ends (through a system
// thread slot, cf::platform::ThreadValue), so the numbers in use stay as few as the threads that
// read and a writer looks only at those. Past kSlots live reading threads the rest share numbers:
// still correct, only no longer apart.
#ifndef USERPROFILE_READER_SLOTS_H
#define USERPROFILE_READER_SLOTS_H

#include <cstddef>

namespace VizAru {

class ReaderSlots {
public:
    static constexpr std::size_t kSlots = 128;

    // The calling thread's number, below kSlots; the same on every call until the thread ends.
    static std::size_t of_this_thread() noexcept;
    // One more than the highest number ever given: a writer looks at the counters below it.
    static std::size_t in_use() noexcept;
};

}  // namespace VizAru

#endif  // USERPROFILE_READER_SLOTS_H

// Timing changes to a profile that must stay the size it was: the changes run on the clock in
// batches of distinct keys, and with the clock stopped each batch is put back and the next one
// readied, so that every contender keeps working on the profile it was given.
#ifndef USERPROFILE_BENCH_BATCHED_CHANGES_H
#define USERPROFILE_BENCH_BATCHED_CHANGES_H

#include <benchmark/benchmark.h>

#include <cstddef>

namespace bench {

// change(i) works on lookup i and returns false on failure; restore(first, count) undoes the
// changes to lookups [first, first + count); prepare(first, count) readies the next batch.
// `lookups` is a multiple of `batch`, and every aligned batch names distinct keys.
template <class Prepare, class Change, class Restore>
void run_batched(benchmark::State& state, std::size_t lookups, std::size_t batch, Prepare prepare, Change change,
                 Restore restore)
{
    std::size_t first = 0;
    std::size_t i = 0;
    prepare(first, batch);
    for (auto _ : state) {
        if (!change(i)) {
            state.SkipWithError("a timed change failed");
            break;
        }
        if (++i - first == batch) {
            state.PauseTiming();
            restore(first, batch);
            first = i % lookups;
            i = first;
            prepare(first, batch);
            state.ResumeTiming();
        }
    }
    restore(first, i - first);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace bench

#endif  // USERPROFILE_BENCH_BATCHED_CHANGES_H

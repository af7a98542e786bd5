// What a Commit costs when one thing changed, and what it costs readers meanwhile, through the
// SQLite plug-in: the same one-change Commit on a small and a large context (it should cost what
// changed, not what the context holds), beside a Commit of the whole large context; and, while
// such a Commit runs on the large context, the longest Read that each of four other threads sees.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/plan.h"
#include "bench/plugin_commits.h"
#include "bench/profiles.h"

namespace bench {
namespace {

using Component = VizAru::IUserProfileComponent;
using Clock = std::chrono::steady_clock;

constexpr int kReaderThreads = 4;

// A component on a copy of the whole context's file, which the figure may change.
cf::com_ptr<Component> component_on_copy(int users, const std::string& name)
{
    const std::string path = copy_of_full_database(users, name);
    return path.empty() ? cf::com_ptr<Component>() : component_on(path);
}

std::string commit_id(const std::string& what, int users)
{
    return figure_id("commit", what, users);
}

void one_change_figure(int users, const std::string& anchor, const std::string& target)
{
    Figure figure{commit_id("one_change", users), "Commit after one change (SQLite plug-in)", users,
                  Measure::time_per_op, anchor, target};
    add_figure(figure, [users](benchmark::State& state) {
        if (skipped_without_plugin(state)) return;
        auto component = component_on_copy(users, "commit_one_change");
        if (!component) {
            state.SkipWithError("no database holding the context");
            return;
        }
        time_commits_after_one_change(state, users, *component);
    })->UseManualTime()->Apply(repeat_brief);
}

void whole_commit_figure(int users)
{
    Figure figure{commit_id("whole", users), "Commit, whole context (SQLite plug-in, new file)", users,
                  Measure::time_per_op, "", ""};
    add_figure(figure, [users](benchmark::State& state) {
        if (skipped_without_plugin(state)) return;
        time_whole_commits(state, users, "commit_whole");
    })->UseManualTime()->Iterations(1);
}

// Readers that call Read on the context as fast as they can from `go` until `stop`, each keeping
// the longest single call it saw.
class Readers {
public:
    Readers(Component& component, const Profiles& p) : component_(component), p_(p)
    {
        for (int t = 0; t < kReaderThreads; ++t) threads_.emplace_back([this, t] { run(t); });
    }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;
    ~Readers()
    {
        quit_.store(true);
        round_.fetch_add(1);
        for (std::thread& thread : threads_) thread.join();
    }

    // Starts a round and returns once every reader has read at least once in it.
    void start()
    {
        for (auto& longest : longest_ns_) longest.store(0);
        stop_.store(false);
        ready_.store(0);
        done_.store(0);
        round_.fetch_add(1);
        while (ready_.load() < kReaderThreads) std::this_thread::yield();
    }
    void stop()
    {
        stop_.store(true);
        while (done_.load() < kReaderThreads) std::this_thread::yield();
    }
    double longest_ns(int thread) const { return static_cast<double>(longest_ns_[thread].load()); }
    bool failed() const { return failed_.load(); }
    long long reads() const { return reads_.load(); }

private:
    void run(int t)
    {
        unsigned seen = 0;
        std::size_t i = static_cast<std::size_t>(t) * p_.lookups.size() / kReaderThreads;
        cf::unique_variant value;
        for (;;) {
            while (round_.load() == seen) std::this_thread::yield();
            seen = round_.load();
            if (quit_.load()) return;
            bool first = true;
            long long longest = 0;
            do {
                const auto start = Clock::now();
                const CFRESULT read =
                    component_.Read(p_.plant_argument.get(), p_.user_names[i].get(), p_.key_names[i].get(), value.get());
                const long long took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
                if (read != RESULT_OK) failed_.store(true);
                (void)value.clear();
                longest = std::max(longest, took);
                reads_.fetch_add(1, std::memory_order_relaxed);
                if (++i == p_.lookups.size()) i = 0;
                if (first) {
                    ready_.fetch_add(1);
                    first = false;
                }
            } while (!stop_.load(std::memory_order_relaxed));
            longest_ns_[t].store(longest);
            done_.fetch_add(1);
        }
    }

    Component& component_;
    const Profiles& p_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> round_{0};
    std::atomic<bool> quit_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> ready_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> failed_{false};
    std::atomic<long long> reads_{0};
    std::atomic<long long> longest_ns_[kReaderThreads] = {};
};

// Each iteration: the readers start, then `during` runs on this thread (the Commit, or a wait of
// as long); its time is the iteration's. The figure is the longest Read of all.
template <class During>
void measure_longest_read(benchmark::State& state, int users, const char* file, bool change, During during)
{
    if (skipped_without_plugin(state)) return;
    const Profiles& p = profiles_for(users);
    auto component = component_on_copy(users, file);
    if (!component) {
        state.SkipWithError("no database holding the context");
        return;
    }
    cf::unique_variant changed;
    double longest[kReaderThreads] = {};
    double window_seconds = 0;
    std::size_t i = 0;
    Readers readers(*component, p);
    for (auto _ : state) {
        if (change && !change_one(*component, p, i, changed)) {
            state.SkipWithError("Update failed");
            break;
        }
        readers.start();
        const auto start = Clock::now();
        const bool done = during(*component, p);
        const double took = seconds_since(start);
        readers.stop();
        state.SetIterationTime(took);
        window_seconds += took;
        if (!done || readers.failed()) {
            state.SkipWithError(!done ? "Commit failed" : "a Read failed");
            break;
        }
        for (int t = 0; t < kReaderThreads; ++t) longest[t] = std::max(longest[t], readers.longest_ns(t));
        if (++i == p.lookups.size()) i = 0;
    }
    // The figure is the longest of all: each thread's longest shows beside it, in microseconds.
    state.counters["longest_ns"] = *std::max_element(longest, longest + kReaderThreads);
    for (int t = 0; t < kReaderThreads; ++t) state.counters["thread" + std::to_string(t) + "_us"] = longest[t] / 1e3;
    state.counters["reads"] = static_cast<double>(readers.reads());
    state.counters["window_us"] =
        state.iterations() > 0 ? window_seconds * 1e6 / static_cast<double>(state.iterations()) : 0;
}

void longest_read_figures(int users)
{
    // The same readers with no Commit: what the machine's own scheduling costs a Read at its worst.
    const std::string alone = commit_id("longest_read_alone", users);
    add_figure(Figure{alone, "longest Read of 4 threads, no Commit meanwhile", users, Measure::longest_ns, "", ""},
               [users](benchmark::State& state) {
                   measure_longest_read(state, users, "commit_read_alone", false, [](Component&, const Profiles&) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                       return true;
                   });
               })
        ->UseManualTime();
    add_figure(Figure{commit_id("longest_read", users), "longest Read of 4 threads during that Commit", users,
                      Measure::longest_ns, alone, "<= 10 ms"},
               [users](benchmark::State& state) {
                   measure_longest_read(state, users, "commit_longest_read", true, [](Component& c, const Profiles& p) {
                       return c.Commit(p.plant_argument.get()) == RESULT_OK;
                   });
               })
        ->UseManualTime();
}

}  // namespace

void add_commit_figures(const Plan& plan)
{
    const int small = plan.commit_sizes.first;
    const int large = plan.commit_sizes.second;
    one_change_figure(small, "", "");
    one_change_figure(large, commit_id("one_change", small), "<= 2");
    whole_commit_figure(large);
    // The same figure again, judged against the whole context's Commit.
    declare(Figure{commit_id("one_change", large), "  ... the same, to a whole-context Commit", large,
                   Measure::time_per_op, commit_id("whole", large), "<= 0.05"});
    longest_read_figures(large);
}

}  // namespace bench

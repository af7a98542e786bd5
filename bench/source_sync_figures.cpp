// How soon WaitForChange of the data sources' sync extension wakes after another instance's
// commit: two instances of the plug-in on one store, one waiting while the other commits one
// value. Each iteration's time is that latency; the median and the largest are counters.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/plan.h"
#include "cf/cf_foundation.h"
#include "platform/platform.h"
#include "userprofile/change_set.h"
#include "userprofile/data_sources.h"
#include "userprofile/source_sync.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Source = cf::com_ptr<IUserProfileDatasource>;

// Created through the module's own entry point, as the foundation library creates it; null when
// the module is not there or refuses.
Source source_of(const std::string& module_base, const CfGuid& class_id, const std::u16string& creation)
{
    // A module that can't be loaded and a refused creation both end as a null source, with no
    // reason given; the caller reports them as one failure.
    cf::platform::Module module = cf::platform::Module::load(module_file(module_base)).value;
    if (!module) return Source();
    // Fetched while `module` still holds the library, since release() gives it up on the next
    // line.
    const auto create = module.entry_points().create;
    module.release();  // the source's code lives there
    Source source;
    // The temporary string behind get() lives until the whole condition has been evaluated, so it
    // outlasts the call to create.
    if (create == nullptr || create(&class_id, nullptr, &IID_IUserProfileDatasource,
                                    framework_string(creation).get(), source.put_void()) != RESULT_OK)
        return Source();
    return source;
}

// One instance of the plug-in with the two further interfaces the figure needs from it. A figure
// makes two of these on one store, one to wait and one to commit.
struct Station {
    Source source;
    cf::com_ptr<IUserProfileChangeSink> sink;
    cf::com_ptr<IUserProfileSourceSync> sync;
    explicit Station(Source made) : source(std::move(made))
    {
        // A null source leaves sink and sync null, as does a plug-in without these interfaces. The
        // results of QueryInterface are dropped because usable() tells both cases afterwards.
        if (!source) return;
        (void)source->QueryInterface(&IID_IUserProfileChangeSink, sink.put_void());
        (void)source->QueryInterface(&IID_IUserProfileSourceSync, sync.put_void());
    }
    bool usable() const { return sink && sync; }
    // Saves one added value under a fixed user and key, so successive commits differ only in the
    // value. `change` holds bare pointers into user, key and text, which must therefore live until
    // SaveChanges returns; the context string is given up with detach() instead.
    CFRESULT commit(const std::u16string& context, const std::u16string& value) const
    {
        const cf::unique_string user = framework_string(u"operator");
        const cf::unique_string key = framework_string(u"setting");
        const cf::unique_string text = framework_string(value);
        const UserProfileChange change{USERPROFILE_VALUE_ADDED, 0, user.get(), key.get(), text.get()};
        return sink->SaveChanges(framework_string(context).detach(), &change, 1);
    }
    // Only the result counts here: the loaded tree is dropped on return.
    CFRESULT load(const std::u16string& context) const
    {
        cf::unique_variant tree;
        return source->Load(framework_string(context).detach(), tree.get());
    }
};

// One figure: `made` makes an instance on the shared store.
template <class Make>
void wake_up_figure(const char* owner, const char* label, Make made)
{
    // A fixed count, enough to go through the 25 different pauses below: rounds 0 to 4 sleep 30,
    // 37, 44, 51 and 33 ms.
    constexpr int kRounds = 40;
    Figure figure{figure_id(owner, "wait_wake_up", 1), label, 1, Measure::time_per_op, "", "<= 100 ms"};
    // `made` is captured by copy because the body runs after this function has returned.
    add_figure(figure, [made](benchmark::State& state) {
        // Filled by `made` when something the figure needs is absent. A source that is null for
        // another reason leaves it empty and is caught by usable().
        std::string skipped;
        Station waiter(made(skipped));
        Station committer(made(skipped));
        if (!skipped.empty()) {
            state.SkipWithError(skipped.c_str());
            return;
        }
        // The first commit puts the context in the store before the waiter loads it.
        const std::u16string context = u"wakeup";
        if (!waiter.usable() || !committer.usable() || CF_FAILED(committer.commit(context, u"first")) ||
            CF_FAILED(waiter.load(context))) {
            state.SkipWithError("the sources could not be made or the context written");
            return;
        }
        std::vector<double> latencies;
        uint64_t revision = 0;
        int round = 0;
        for (auto _ : state) {
            // Atomic because this thread reads it while the other runs; woke_at and waited are
            // plain, being read only after join().
            std::atomic<bool> waiting{false};
            Clock::time_point woke_at;
            CFRESULT waited = RESULT_FAIL;
            std::thread thread([&] {
                // Set before the wait begins, so it shows only that the thread runs; the pause
                // after the spin gives it time to enter WaitForChange.
                waiting = true;
                waited = waiter.sync->WaitForChange(framework_string(context).detach(), revision, 10000);
                // Taken in the waiting thread, so that the cost of ending and joining it isn't
                // counted.
                woke_at = Clock::now();
            });
            while (!waiting.load()) std::this_thread::yield();
            // Off the clock, a pause that falls anywhere within a poll interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + (round * 7) % 25));
            const CFRESULT committed = committer.commit(context, u"v" + std::u16string(1, u'a' + round % 26));
            const auto committed_at = Clock::now();
            // Must come before the break below: destroying a std::thread that is still joinable
            // ends the program.
            thread.join();
            if (CF_FAILED(committed) || waited != RESULT_OK) {
                state.SkipWithError("a commit failed or the wait did not wake");
                break;
            }
            // The waiter can see the change before SaveChanges has returned to the committer.
            // Waking 2 ms before committed_at would give -0.002, which counts as 0.
            const double seconds = std::max(0.0, std::chrono::duration<double>(woke_at - committed_at).count());
            state.SetIterationTime(seconds);
            latencies.push_back(seconds * 1000.0);
            // Past this commit, so that the next wait is for the next one.
            uint64_t next = revision;
            // Only the new revision is wanted from ReadChanges. `next` starts at the current one,
            // so a call that doesn't write it leaves the revision unchanged.
            cf::unique_variant users;
            cf::unique_variant removed;
            bool whole = false;
            (void)waiter.sync->ReadChanges(framework_string(context).detach(), &next, users.get(), removed.get(),
                                           &whole);
            revision = next;
            ++round;
        }
        // Empty when the first round failed, where back() would be undefined. With 40 rounds the
        // median is element 20, the upper of the two middle ones.
        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            state.counters["median_ms"] = latencies[latencies.size() / 2];
            state.counters["max_ms"] = latencies.back();
        }
    })->UseManualTime()->Iterations(kRounds);
}

}  // namespace

void add_source_sync_figures(const Plan&)
{
    wake_up_figure("sqlite_source", "SQLite plug-in: WaitForChange wakes after another's commit",
                   [](std::string& skipped) {
                       if (!sqlite_source_built()) {
                           skipped = std::string(kNotBuilt) + "userprofile_sqlite";
                           return Source();
                       }
                       // The static initialiser runs once, so the old file is removed before the
                       // first instance only. The second call gets the same path and leaves the
                       // file that the first instance uses alone.
                       static const std::string path = [] {
                           const std::string file = scratch_file("wake_up.db");
                           remove_database(file);
                           return file;
                       }();
                       return source_of("userprofile_sqlite", CLSID_UserProfileSqliteSource,
                                        std::u16string(path.begin(), path.end()));
                   });
    wake_up_figure("postgres_source", "PostgreSQL plug-in: WaitForChange wakes after another's commit",
                   [](std::string& skipped) {
                       const char* uri = std::getenv("CF_TEST_POSTGRES_URI");
                       // Tells only that the file can be opened; a module that is there but
                       // doesn't load gives a null source later.
                       if (!std::ifstream(module_file("userprofile_postgres")).good()) {
                           skipped = std::string(kNotBuilt) + "userprofile_postgres";
                           return Source();
                       }
                       // An empty variable counts as unset.
                       if (uri == nullptr || *uri == '\0') {
                           skipped = std::string(kNotBuilt) + "a server (CF_TEST_POSTGRES_URI)";
                           return Source();
                       }
                       const std::string target = uri;
                       return source_of("userprofile_postgres", CLSID_UserProfilePostgresSource,
                                        std::u16string(target.begin(), target.end()));
                   });
}

}  // namespace bench

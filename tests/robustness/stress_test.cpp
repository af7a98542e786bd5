// Threads drive one component with random operations on a few contexts, committing to a real
// SQLite file now and then, and check every answer against a model of the profiles. Each thread
// has users of its own, changed without holding the model's lock, so that the component really
// sees concurrent calls; users shared by all threads are changed under the model's lock, which
// orders those calls. At the end the component and a fresh load of the file equal the model.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cf/cf_trace.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"

namespace {

using sqlite_test::Host;
using sqlite_test::Keys;
using sqlite_test::Users;
using sqlite_test::Values;
using support::Str;

// The naming scheme and the draws in step depend on these counts: digit writes one character, so
// the thread, user, key and value counts may not exceed 10. Small counts make the threads meet on
// the same users and keys often.
constexpr int kThreads = 4;
constexpr int kOperationsPerThread = 20000;
// Stops the run early on a slow machine or under a sanitizer; what was done is still checked.
constexpr auto kTimeLimit = std::chrono::seconds(45);
constexpr int kOwnUsers = 5;
constexpr int kSharedUsers = 3;
constexpr int kKeys = 4;
constexpr int kValues = 6;
// Mixed case on purpose: the file check at the end looks a context up as lower(context), so
// u"StressA" is sought as u"stressa". The draw pick(3) in step has to follow this array's length.
const std::u16string kContexts[] = {u"StressA", u"StressB", u"StressC"};

// Holds for 0 to 9 only; 10 would give the character after '9', a colon.
std::u16string digit(int n)
{
    return std::u16string(1, static_cast<char16_t>(u'0' + n));
}

// Folds A to Z and leaves every other unit alone, which is enough because the test's names are
// ASCII.
std::u16string lower(std::u16string text)
{
    for (char16_t& unit : text)
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    return text;
}

// The model: every context's users as the component should hold them.
struct Model {
    // Guards contexts while the workers run. The threads change different users, but these sit in
    // the same map per context, so even a change to a thread's own user needs the lock. The test
    // body reads the map without it, before the threads start and after they are joined.
    std::mutex mutex;
    std::map<std::u16string, Users> contexts;
};

// Counters are atomic so that workers can raise them without a lock; the mutex is only for the
// vector of texts.
struct Tally {
    std::atomic<long> operations{0};
    std::atomic<long> commits{0};
    std::atomic<long> mismatches{0};
    std::mutex mutex;
    std::vector<std::string> first_mismatches;

    void mismatch(const std::string& what)
    {
        // The count goes on past 20, but only the first 20 texts are kept, so a broad failure
        // doesn't flood the report. The increment yields the new count: the 20th mismatch is
        // stored, the 21st returns here.
        if (++mismatches > 20) return;
        std::lock_guard<std::mutex> guard(mutex);
        first_mismatches.push_back(what);
    }
};

class Worker {
public:
    // Host, model and tally are held by reference and must outlive the worker. The random seed
    // makes each run take another sequence of operations.
    Worker(int id, const Host& host, Model& model, Tally& tally, std::chrono::steady_clock::time_point deadline)
        : id_(id), host_(host), model_(model), tally_(tally), deadline_(deadline), random_(std::random_device{}())
    {
    }

    void run()
    {
        // The time is checked only between steps, so a started step still finishes both its model
        // change and its component call, and the two can be compared at the end however early the
        // run stops.
        for (int i = 0; i < kOperationsPerThread && std::chrono::steady_clock::now() < deadline_; ++i) {
            step();
            ++tally_.operations;
        }
    }

private:
    // Uniform over 0 to n - 1; n must be at least 1, or the distribution's range would be
    // reversed.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // A name in random letter case; the component folds it.
    std::u16string cased(const std::u16string& folded)
    {
        std::u16string out = folded;
        // Each letter is raised with a chance of one half and digits stay, so u"key0" may go out
        // as u"KeY0" while the model goes on using u"key0".
        for (char16_t& unit : out)
            if (unit >= u'a' && unit <= u'z' && pick(2) == 0) unit = static_cast<char16_t>(unit - u'a' + u'A');
        return out;
    }

    std::u16string value()
    {
        // Values match exactly: "v1" and "V1" are two values, and the empty value is one too.
        const int n = pick(kValues + 2);
        // n runs from 0 to 7: 0 to 5 give "v0" to "v5", 6 the empty value and 7 "V1", which would
        // merge with "v1" if values were folded like names.
        if (n == kValues) return u"";
        if (n == kValues + 1) return u"V1";
        return u"v" + digit(n);
    }
    std::vector<std::u16string> some_values()
    {
        // Zero to three values, repeats allowed, so empty arrays and duplicates within one array
        // reach the component too.
        std::vector<std::u16string> out(static_cast<std::size_t>(pick(4)));
        for (auto& v : out) v = value();
        return out;
    }

    void step()
    {
        const std::u16string& context = kContexts[pick(3)];
        // One step in four takes a shared user, such as u"shared1"; the others take one of this
        // thread's own, such as u"t2user4". The prefix with the thread's id is what keeps own
        // users apart between threads.
        const bool shared = pick(4) == 0;
        const std::u16string user = shared ? u"shared" + digit(pick(kSharedUsers))
                                           : u"t" + digit(id_) + u"user" + digit(pick(kOwnUsers));
        const std::u16string key = u"key" + digit(pick(kKeys));
        // The bounds below are cumulative percentages. Add, for example, covers 8 to 29, which is
        // 22 steps in 100, and Read covers 67 to 89, which is 23.
        const int operation = pick(100);
        // Commit runs without the model's lock, so it overlaps with changes by other threads. It
        // leaves the model as it is; only its result is checked here, and the file's content at
        // the end.
        if (operation < 2) {
            expect(host_->Commit(Str(context)), RESULT_OK, "Commit", context, u"", u"");
            ++tally_.commits;
            return;
        }
        if (operation < 8) {
            // Another thread's user, read while that thread may change it: only the form is known.
            peek(context, u"t" + digit(pick(kThreads)) + u"user" + digit(pick(kOwnUsers)), key);
            return;
        }
        // Shared users are called on under the model's lock, so model and component see one order.
        std::unique_lock<std::mutex> serial(model_.mutex, std::defer_lock);
        // The lock is held until step returns, past the component's answer and its comparison.
        // Released earlier, another thread could change the shared user between the model's change
        // and the call, and the expected answer would be wrong.
        if (shared) serial.lock();
        apply(operation, context, user, key, shared);
    }

    // Runs a change of the model under its mutex. For a shared user step already holds that mutex,
    // and locking a std::mutex twice on one thread is not allowed, so `locked` says to skip it.
    // For an own user the lock ends before the component is called, which leaves the calls
    // concurrent.
    template <class Change>
    CFRESULT modelled(bool locked, Change&& change)
    {
        if (locked) return change();
        const std::lock_guard<std::mutex> guard(model_.mutex);
        return change();
    }

    // The model's values of `key` of `user`; null when the user or the key is not there.
    Values* model_values(const std::u16string& context, const std::u16string& user, const std::u16string& key)
    {
        // The returned pointer leads into the map: use it only while the mutex is held and before
        // the key or its user is erased.
        Users& users = model_.contexts[context];
        const auto found = users.find(user);
        if (found == users.end()) return nullptr;
        const auto found_key = found->second.find(key);
        return found_key != found->second.end() ? &found_key->second : nullptr;
    }
    // As the component does: a user left without keys goes from the model.
    void drop_if_empty(const std::u16string& context, const std::u16string& user)
    {
        Users& users = model_.contexts[context];
        const auto found = users.find(user);
        if (found != users.end() && found->second.empty()) users.erase(found);
    }

    // Each branch changes the model first and takes the expected result from it, then makes the
    // call and compares. For own users the gap between the two does no harm, since no other thread
    // changes them, and peek looks only at the component.
    void apply(int operation, const std::u16string& context, const std::u16string& user, const std::u16string& key,
               bool locked)
    {
        const Str c(context), u(cased(user)), k(cased(key));
        if (operation < 30) {  // Add, one value or an array
            const std::vector<std::u16string> values = some_values();
            // A lone value goes out as a plain string about half the time and otherwise as an
            // array of one; the model expects the same effect from both.
            const bool single = values.size() == 1 && pick(2) == 0;
            const CFRESULT expected = modelled(locked, [&] {
                Users& users = model_.contexts[context];
                // An empty array succeeds without creating anything. The check is needed because
                // users[user][key] would insert an empty user and key.
                if (!values.empty()) users[user][key].insert(values.begin(), values.end());
                return RESULT_OK;
            });
            CfVariant v = single ? support::string_variant(values[0].c_str()) : support::array_variant(values);
            expect(host_->Add(c, u, k, &v), expected, "Add", context, user, key);
            (void)CfVariantClear(&v);
        } else if (operation < 40) {  // Update: RemoveKey, then Add
            const std::vector<std::u16string> values = some_values();
            const CFRESULT expected = modelled(locked, [&] {
                // A key that is there without values counts as found, so Update succeeds on it.
                // With an empty array the key just goes: a user whose only key is key2 disappears
                // entirely, and the result is still RESULT_OK.
                if (model_values(context, user, key) == nullptr) return RESULT_NOT_FOUND;
                Users& users = model_.contexts[context];
                users[user].erase(key);
                drop_if_empty(context, user);
                if (!values.empty()) users[user][key].insert(values.begin(), values.end());
                return RESULT_OK;
            });
            CfVariant v = support::array_variant(values);
            expect(host_->Update(c, u, k, &v), expected, "Update", context, user, key);
            (void)CfVariantClear(&v);
        } else if (operation < 50) {  // Remove of one value: the key stays, even emptied
            const std::u16string removed = value();
            const CFRESULT expected = modelled(locked, [&] {
                Values* found = model_values(context, user, key);
                // A missing user, key or value all give RESULT_NOT_FOUND. If key1 holds only "v1",
                // removing "v1" leaves key1 empty: Read then finds nothing, yet ReadAll still
                // lists the key.
                return found != nullptr && found->erase(removed) == 1 ? RESULT_OK : RESULT_NOT_FOUND;
            });
            CfVariant v = support::string_variant(removed.c_str());
            expect(host_->Remove(c, u, k, &v), expected, "Remove", context, user, key);
            (void)CfVariantClear(&v);
        } else if (operation < 58) {  // Remove of an array: an emptied key and user go
            const std::vector<std::u16string> values = some_values();
            const CFRESULT expected = modelled(locked, [&] {
                Values* found = model_values(context, user, key);
                if (found == nullptr) return RESULT_NOT_FOUND;
                // Values that aren't there are passed over, and the result is RESULT_OK even when
                // none matched. An empty array therefore also clears away a key that was already
                // without values.
                for (const auto& v : values) found->erase(v);
                if (found->empty()) model_.contexts[context][user].erase(key);
                drop_if_empty(context, user);
                return RESULT_OK;
            });
            CfVariant v = support::array_variant(values);
            expect(host_->Remove(c, u, k, &v), expected, "Remove of an array", context, user, key);
            (void)CfVariantClear(&v);
        } else if (operation < 64) {  // RemoveKey
            const CFRESULT expected = modelled(locked, [&] {
                if (model_values(context, user, key) == nullptr) return RESULT_NOT_FOUND;
                model_.contexts[context][user].erase(key);
                drop_if_empty(context, user);
                return RESULT_OK;
            });
            expect(host_->RemoveKey(c, u, k), expected, "RemoveKey", context, user, key);
        } else if (operation < 67) {  // RemoveUser
            const CFRESULT expected = modelled(locked, [&] {
                return model_.contexts[context].erase(user) == 1 ? RESULT_OK : RESULT_NOT_FOUND;
            });
            expect(host_->RemoveUser(c, u), expected, "RemoveUser", context, user, u"");
        } else if (operation < 90) {  // Read
            Values expected_values;
            const CFRESULT expected = modelled(locked, [&] {
                const Values* found = model_values(context, user, key);
                // Read doesn't tell an absent key from one without values; ReadAll does.
                if (found == nullptr || found->empty()) return RESULT_NOT_FOUND;
                // Copied under the lock, because for an own user the comparison comes after the
                // mutex is released.
                expected_values = *found;
                return RESULT_OK;
            });
            cf::unique_variant out;
            const CFRESULT got = host_->Read(c, u, k, out.get());
            expect(got, expected, "Read", context, user, key);
            // strings_of turns a single string and an array into the same list, so one comparison
            // serves both forms of answer.
            const auto strings = support::strings_of(*out.get());
            // Several values come as an array in ordinal order.
            if (got == RESULT_OK && std::vector<std::u16string>(expected_values.begin(), expected_values.end()) != strings)
                tally_.mismatch("Read of " + support::utf8(context + u"/" + user + u"/" + key) + " answered other values");
        } else {  // ReadAll
            Keys expected_keys;
            const CFRESULT expected = modelled(locked, [&] {
                Users& users = model_.contexts[context];
                const auto found = users.find(user);
                // No user in the model is without keys, so a user who isn't found is the only case
                // of RESULT_NOT_FOUND. Keys without values belong to the expected profile.
                if (found == users.end()) return RESULT_NOT_FOUND;
                expected_keys = found->second;
                return RESULT_OK;
            });
            CFRESULT got = RESULT_OK;
            const Keys keys = sqlite_test::profile_of(host_, context.c_str(), cased(user).c_str(), &got);
            expect(got, expected, "ReadAll", context, user, u"");
            if (got == RESULT_OK && keys != expected_keys)
                tally_.mismatch("ReadAll of " + support::utf8(context + u"/" + user) + " answered another profile");
        }
    }

    // The drawn thread may also be this one, for which the weaker check holds as well. The check
    // is meant to catch half-made answers: values out of order, repeated, or of a form that
    // value() never produces.
    void peek(const std::u16string& context, const std::u16string& user, const std::u16string& key)
    {
        cf::unique_variant out;
        const CFRESULT got = host_->Read(Str(context), Str(user), Str(key), out.get());
        const auto strings = support::strings_of(*out.get());
        const bool sorted = std::is_sorted(strings.begin(), strings.end()) &&
                            std::adjacent_find(strings.begin(), strings.end()) == strings.end();
        const bool known = std::all_of(strings.begin(), strings.end(), [](const std::u16string& v) {
            return v.empty() || v == u"V1" || (v.size() == 2 && v[0] == u'v');
        });
        // RESULT_OK without strings counts as a mismatch, since a key without values has to answer
        // RESULT_NOT_FOUND.
        if ((got != RESULT_OK && got != RESULT_NOT_FOUND) || (got == RESULT_OK && (strings.empty() || !sorted || !known)))
            tally_.mismatch("Read of another thread's " + support::utf8(user) + " answered an impossible value");
    }

    void expect(CFRESULT got, CFRESULT expected, const char* operation, const std::u16string& context,
                const std::u16string& user, const std::u16string& key)
    {
        if (got == expected) return;
        // The text needs 33 characters and the terminator: 4 + 8 + 13 + 8, as each result prints
        // as eight hex digits.
        char text[64];
        std::snprintf(text, sizeof text, ": 0x%08X, expected 0x%08X", static_cast<unsigned>(got),
                      static_cast<unsigned>(expected));
        // The parentheses make a std::string first; operation + " of " alone would add two
        // pointers and not compile.
        tally_.mismatch(operation + (" of " + support::utf8(context + u"/" + user + u"/" + key)) + text);
    }

    int id_;
    const Host& host_;
    Model& model_;
    Tally& tally_;
    std::chrono::steady_clock::time_point deadline_;
    // One generator per worker, because pick changes its state without a lock.
    std::mt19937 random_;
};

// Every user the threads can name, as the component answers ReadAll for it.
Users visible_users(const Host& host, const std::u16string& context)
{
    // Asks for 4 * 5 + 3 = 23 names in each context.
    std::vector<std::u16string> names;
    for (int t = 0; t < kThreads; ++t)
        for (int u = 0; u < kOwnUsers; ++u) names.push_back(u"t" + digit(t) + u"user" + digit(u));
    for (int u = 0; u < kSharedUsers; ++u) names.push_back(u"shared" + digit(u));
    Users users;
    for (const auto& name : names) {
        CFRESULT result = RESULT_OK;
        Keys keys = sqlite_test::profile_of(host, context.c_str(), name.c_str(), &result);
        // An absent user is left out rather than stored empty, as in the model, so that the two
        // maps can be compared directly. Any other result is a failure of its own.
        if (result == RESULT_OK) users[lower(name)] = std::move(keys);
        else EXPECT_EQ(result, RESULT_NOT_FOUND) << support::utf8(name);
    }
    return users;
}

class StressTest : public sqlite_test::SqliteSourceTest {};

TEST_F(StressTest, ConcurrentOperationsAndCommitsMatchTheModel)
{
    trace_set_level(2);  // failures only: progress lines of 80,000 calls would be the test's cost
    Model model;
    Tally tally;
    const Host host = support::create_component();
    for (const auto& context : kContexts) {
        ASSERT_EQ(host->Initialize(Str(context)), RESULT_OK);
        // Inserts the context with no users, so later lookups by the workers find it and never add
        // one.
        model.contexts[context];
    }

    {
        const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
        std::vector<Worker> workers;
        // The threads keep references to the vector's elements, so all workers are in place before
        // the first thread starts and none may move afterwards.
        workers.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) workers.emplace_back(t, host, model, tally, deadline);
        std::vector<std::thread> threads;
        for (Worker& worker : workers) threads.emplace_back([&worker] { worker.run(); });
        // After the joins the model and the tally are read without their locks.
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(tally.mismatches.load(), 0) << ::testing::PrintToString(tally.first_mismatches);

    for (const auto& context : kContexts) {
        SCOPED_TRACE(support::utf8(context));
        // Compared before the Commit below, so this tests what the component holds in memory. The
        // Commit then writes what changed since the last random one, and without it the checks of
        // the file could see an older state.
        EXPECT_TRUE(sqlite_test::same_users(model.contexts[context], visible_users(host, context))) << "visible state";
        ASSERT_EQ(host->Commit(Str(context)), RESULT_OK);
    }
    for (const auto& context : kContexts) {
        SCOPED_TRACE(support::utf8(context));
        const Host fresh = host_with(context.c_str());
        EXPECT_TRUE(sqlite_test::same_users(model.contexts[context], visible_users(fresh, context))) << "fresh load";
        // Reads the stored context directly, so a fault that saving and loading would cancel out
        // between them still shows.
        const auto stored = sqlite_test::StoredFile(database).context(lower(context));
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(sqlite_test::same_users(model.contexts[context], *stored)) << "the file";
    }
    std::printf("figure: operations=%ld commits=%ld threads=%d contexts=%zu\n", tally.operations.load(),
                tally.commits.load(), kThreads, std::size(kContexts));
}

}  // namespace

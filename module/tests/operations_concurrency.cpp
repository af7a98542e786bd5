// Several threads on one component: writers adding and removing, readers reading single keys
// and whole profiles, and commits, all at once. Every answer must show a state that some order
// of the calls produced: each writer owns one key and moves it through a known sequence, so a
// reader can tell a real state from a torn one and that no key ever goes back in time.
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "module/tests/operations_support.h"

namespace operations {
namespace {

using support::Str;

// The limit is ten writers, because key_of turns the writer number into one character; each writer
// also gets its own Observer and its own slot in ranks_.
constexpr int kWriters = 4;
constexpr int kSteps = 150;

// Four padded digits and the half, so step 7 with half a gives 0007a. The fixed width makes text
// order equal step order up to 9999, which rank_of needs when it takes the first text as the
// oldest step.
std::u16string text_of_step(int step, char16_t half)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", step);
    std::u16string out(digits, digits + 4);
    out += half;
    return out;
}

// Writer 2 owns k2. The name is in lower case because the saved trees and the final store are
// searched for exactly this text, while the component folds keys.
std::u16string key_of(int writer)
{
    return u"k" + std::u16string(1, static_cast<char16_t>(u'0' + writer));
}

// Step i of a writer adds the pair (i a, i b) and then removes the pair of step i - 1. A key
// thus holds nothing, one pair, or two neighbouring pairs; its rank orders these states in time
// (0 before the first Add, 2i after step i, 2i - 1 between the Add and the Remove of step i).
// -1: a state that no order of the calls produces.
int rank_of(const scripted::Values& values)
{
    // Both halves went in with one Add and leave with one Remove, so a step with only one half
    // present is a torn state.
    auto holds_pair = [&](int step) {
        return values.count(text_of_step(step, u'a')) == 1 && values.count(text_of_step(step, u'b')) == 1;
    };
    // An empty set gives -1 too: a key that is missing altogether is not passed here, the callers
    // report it as rank 0 themselves.
    if (values.size() != 2 && values.size() != 4) return -1;
    const std::u16string& first = *values.begin();
    if (first.size() != 5) return -1;
    // Drops the half and reads the digits, 0007a giving 7. With two pairs this is the older step,
    // since its texts sort first.
    const int step = std::stoi(std::string(first.begin(), first.end() - 1));
    // Worked through for step 7: the pair 0007 alone is rank 14, the pairs 0007 and 0008 together
    // are 2 * 8 - 1 = 15, and 0008 alone is 16.
    if (values.size() == 2) return holds_pair(step) ? 2 * step : -1;
    return holds_pair(step) && holds_pair(step + 1) ? 2 * (step + 1) - 1 : -1;
}

// What one observer saw: each key's rank may only grow.
class Observer {
public:
    // Rank 0 for every key matches the empty context the test starts with. An Observer has no lock
    // of its own, so only one thread may use it at a time.
    explicit Observer(std::string name) : name_(std::move(name)) { ranks_.fill(0); }
    void saw(int writer, int rank)
    {
        if (rank < 0) {
            fail("key " + std::to_string(writer) + " in a state no order of the calls produces");
        } else if (rank < ranks_[static_cast<std::size_t>(writer)]) {
            // A smaller rank is reported but not stored, so later states are still measured
            // against the highest rank seen. An equal rank is fine: two reads may fall between the
            // same two writes.
            fail("key " + std::to_string(writer) + " went back from " + std::to_string(ranks_[static_cast<std::size_t>(writer)]) +
                 " to " + std::to_string(rank));
        } else {
            ranks_[static_cast<std::size_t>(writer)] = rank;
        }
    }
    void fail(const std::string& what)
    {
        // Ten messages are kept for each observer, so a fault that repeats in a polling loop
        // cannot flood the output.
        if (errors_.size() < 10) errors_.push_back(name_ + ": " + what);
    }
    const std::vector<std::string>& errors() const { return errors_; }

private:
    std::string name_;
    std::array<int, kWriters> ranks_{};
    std::vector<std::string> errors_;
};

class ConcurrencyTest : public OperationTest {};

TEST_F(ConcurrencyTest, EveryAnswerShowsAStateSomeOrderOfTheCallsProduced)
{
    const Component component = plant_with({});
    std::atomic<int> writers_left{kWriters};
    std::vector<Observer> observers;
    // Slots 0 to 3 belong to the writers, then come reader, whole-profile reader, churn and
    // commits at 4 to 7. The threads hold references into this vector, so nothing may be appended
    // once they run.
    observers.reserve(kWriters + 4);
    for (int t = 0; t < kWriters; ++t) observers.emplace_back("writer " + std::to_string(t));
    observers.emplace_back("reader");
    observers.emplace_back("whole-profile reader");
    observers.emplace_back("user churn");
    observers.emplace_back("commits");
    Observer& reader = observers[kWriters];
    Observer& profile_reader = observers[kWriters + 1];
    Observer& churn = observers[kWriters + 2];

    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        // The writer number is captured by value because the loop changes t while the thread runs;
        // the rest is captured by reference and outlives the join below.
        threads.emplace_back([&, t] {
            Observer& self = observers[static_cast<std::size_t>(t)];
            const Str context(u"Plant1"), user(u"Alice"), key(key_of(t));
            for (int step = 1; step <= kSteps; ++step) {
                // Add comes before the Remove of the older pair, so from step 1 on the key always
                // holds at least one whole pair. In the other order it would run out of values
                // between the two calls.
                Value pair(Form::array, {text_of_step(step, u'a'), text_of_step(step, u'b')});
                if (component->Add(context, user, key, pair.get()) != RESULT_OK) self.fail("Add failed");
                if (step == 1) continue;
                Value previous(Form::array_by_reference, {text_of_step(step - 1, u'a'), text_of_step(step - 1, u'b')});
                if (component->Remove(context, user, key, previous.get()) != RESULT_OK) self.fail("Remove failed");
            }
            // Reached even when calls failed, since failures are only recorded. The reading and
            // committing loops run until this count is 0 and would otherwise never end.
            --writers_left;
        });
    }
    threads.emplace_back([&] {
        // The threads spell the context and the user in different cases on purpose of the test's
        // shared state: all spellings must lead to the same profile.
        const Str context(u"PLANT1"), user(u"alice"), bob(u"bob"), color(u"color");
        while (writers_left.load() > 0) {
            for (int t = 0; t < kWriters; ++t) {
                CfVariant answer;
                (void)CfVariantInit(&answer);
                const CFRESULT result = component->Read(context, user, Str(key_of(t)), &answer);
                if (result == RESULT_OK) {
                    const auto values = support::strings_of(answer);
                    reader.saw(t, rank_of(scripted::Values(values.begin(), values.end())));
                } else if (result == RESULT_NOT_FOUND) {
                    // Right only until this reader has seen the key. After rank 14, a missing key
                    // is reported as going back from 14 to 0.
                    reader.saw(t, 0);
                } else {
                    reader.fail("Read answered " + std::string(CfResultName(result)));
                }
                (void)CfVariantClear(&answer);
            }
            CfVariant answer;
            (void)CfVariantInit(&answer);
            const CFRESULT result = component->Read(context, bob, color, &answer);
            // The churn thread adds and removes bob as a whole, so a successful Read must give
            // exactly Blue; not found is the other legal answer.
            if (result == RESULT_OK && support::strings_of(answer) != std::vector<std::u16string>{u"Blue"}) reader.fail("bob torn");
            if (result != RESULT_OK && result != RESULT_NOT_FOUND) reader.fail("Read of bob answered " + std::string(CfResultName(result)));
            (void)CfVariantClear(&answer);
        }
    });
    threads.emplace_back([&] {
        const Str context(u"Plant1"), user(u"ALICE");
        while (writers_left.load() > 0) {
            CfVariant profile;
            (void)CfVariantInit(&profile);
            const CFRESULT result = component->ReadAll(context, user, &profile);
            if (result == RESULT_OK) {
                auto* unknown = static_cast<ICfUnknown*>(profile.v.unk);
                cf::com_ptr<ICfMapStringToVariant> keys;
                // The type is tested first, so the pointer is used only when the variant really
                // holds an interface.
                if (profile.vt != CF_VT_UNKNOWN || CF_FAILED(unknown->QueryInterface(&IID_ICfMapStringToVariant, keys.put_void()))) {
                    profile_reader.fail("not a map object");
                } else {
                    for (int t = 0; t < kWriters; ++t) {
                        CfVariant entry;
                        (void)CfVariantInit(&entry);
                        const Str key(key_of(t));
                        if (CF_FAILED(keys->Lookup(key, &entry))) {
                            // The writers start independently, so a profile may already hold some
                            // keys and still lack this one.
                            profile_reader.saw(t, 0);
                            continue;
                        }
                        cf::com_ptr<ICfMapStringToVariant> values;
                        scripted::Values texts;
                        uint32_t count = 0;
                        // The values of a key are the names of a nested map. If a step of this
                        // chain fails, texts stays empty and rank_of turns that into -1, an error.
                        if (entry.vt == CF_VT_UNKNOWN &&
                            CF_SUCCEEDED(static_cast<ICfUnknown*>(entry.v.unk)->QueryInterface(&IID_ICfMapStringToVariant, values.put_void())) &&
                            CF_SUCCEEDED(values->GetCount(&count))) {
                            for (uint32_t i = 0; i < count; ++i) {
                                cf::unique_string name;
                                if (CF_SUCCEEDED(values->GetNameAt(i, name.put()))) texts.insert(support::text_of(name.get()));
                            }
                        }
                        profile_reader.saw(t, rank_of(texts));
                        (void)CfVariantClear(&entry);
                    }
                }
            } else if (result != RESULT_NOT_FOUND) {
                profile_reader.fail("ReadAll answered " + std::string(CfResultName(result)));
            }
            (void)CfVariantClear(&profile);
        }
    });
    // Runs a fixed number of rounds on another user of the same context. Each round ends with
    // RemoveUser, so bob is gone at the end, and alice must not be affected.
    threads.emplace_back([&] {
        const Str context(u"Plant1"), bob(u"Bob"), color(u"Color");
        for (int round = 0; round < kSteps; ++round) {
            Value blue(Form::one_string, {u"Blue"});
            if (component->Add(context, bob, color, blue.get()) != RESULT_OK) churn.fail("Add failed");
            if (component->RemoveUser(context, bob) != RESULT_OK) churn.fail("RemoveUser failed");
        }
    });
    std::atomic<int> commits{0};
    threads.emplace_back([&] {
        const Str context(u"plant1");
        while (writers_left.load() > 0) {
            if (component->Commit(context) == RESULT_OK) ++commits;
        }
    });
    // From here on the observers and the recorded saves are read by this thread alone.
    for (auto& thread : threads) thread.join();

    // Saves happen under the component's lock, so their record is in the order of the commits.
    Observer& saved = observers[kWriters + 3];
    for (const auto& save : control().calls_of(scripted::Call::Kind::save)) {
        if (!save.tree_well_formed) saved.fail("an ill-formed tree");
        for (const auto& [user, keys] : save.tree) {
            if (user == u"bob") {
                // A Save between Add and RemoveUser shows bob with color Blue; a Save at another
                // moment shows no bob at all.
                if (keys != scripted::Keys{{u"color", {u"Blue"}}}) saved.fail("bob torn");
                continue;
            }
            if (user != u"alice") saved.fail("an unknown user");
        }
        const auto alice = save.tree.find(u"alice");
        for (int t = 0; t < kWriters; ++t) {
            if (alice == save.tree.end() || alice->second.count(key_of(t)) == 0) {
                saved.saw(t, 0);
            } else {
                saved.saw(t, rank_of(alice->second.at(key_of(t))));
            }
        }
    }
    for (const Observer& observer : observers)
        for (const std::string& error : observer.errors()) ADD_FAILURE() << error;

    scripted::Keys final_keys;
    // The last step adds the pair 0150 and removes 0149, so one pair is left under each key.
    for (int t = 0; t < kWriters; ++t) final_keys[key_of(t)] = {text_of_step(kSteps, u'a'), text_of_step(kSteps, u'b')};
    EXPECT_TRUE(store_is(component, {{u"alice", final_keys}}));
    EXPECT_TRUE(lock_is_free(component));
}

}  // namespace
}  // namespace operations

/*
 * Generates the benchmark's data from seeds: a profile of users, keys and values, and the lookups
 * that refer to it by index. One engine supplies a whole profile, so the order and number of draws
 * are part of the result, and an added draw changes everything after it. Key names are drawn
 * first, then user names, then each user's keys and values. Lookups have an engine of their own
 * and leave the profile's sequence alone. The same folding serves the uniqueness check, the tree
 * and the lookups, so their names match.
 */
#include "bench/generated_profile.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <unordered_set>

namespace bench {
namespace {

constexpr std::size_t kKeyPool = 1000;

// Draws from the generator directly: the standard distributions differ between libraries, and
// the profile must be the same wherever the figures are compared.
class Draw {
public:
    explicit Draw(uint64_t seed) : engine_(seed) {}
    // `bound` must not be 0. The remainder favours low results slightly, which is negligible for
    // bounds far below 2^64.
    uint64_t below(uint64_t bound) { return engine_() % bound; }
    // Both ends are included: between(8, 12) is 8 plus a draw below 5.
    int between(int low, int high) { return low + static_cast<int>(below(static_cast<uint64_t>(high - low + 1))); }

    std::u16string letters(int low, int high)
    {
        static constexpr char16_t kLetters[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        // 52 is 26 letters in two cases; it leaves out the literal's closing zero.
        return text(low, high, kLetters, 52);
    }
    std::u16string letters_and_digits(int low, int high)
    {
        static constexpr char16_t kAlphabet[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        return text(low, high, kAlphabet, 62);
    }
    std::u16string recased(const std::u16string& name)
    {
        std::u16string out = name;
        for (char16_t& c : out) {
            // One draw is spent on every character, letter or not. The two tests below cannot undo
            // each other, since one needs `upper` and the other its opposite.
            const bool upper = (engine_() & 1) != 0;
            if (c >= u'a' && c <= u'z' && upper) c = static_cast<char16_t>(c - u'a' + u'A');
            if (c >= u'A' && c <= u'Z' && !upper) c = static_cast<char16_t>(c - u'A' + u'a');
        }
        return out;
    }

private:
    std::u16string text(int low, int high, const char16_t* alphabet, uint64_t size)
    {
        std::u16string out(static_cast<std::size_t>(between(low, high)), u' ');
        for (char16_t& c : out) c = alphabet[below(size)];
        return out;
    }
    std::mt19937_64 engine_;
};

// Names that differ from each other in more than letter case.
std::vector<std::u16string> distinct_names(Draw& draw, std::size_t count)
{
    std::vector<std::u16string> names;
    std::unordered_set<std::u16string> seen;
    names.reserve(count);
    seen.reserve(count);
    while (names.size() < count) {
        std::u16string name = draw.letters(8, 12);
        // The set holds folded names while the list keeps the mixed case, so a name that differs
        // only in case from an earlier one is dropped and drawn again.
        if (seen.insert(lowered(name)).second) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

// Folds ASCII letters only; every other character passes unchanged.
std::u16string lowered(const std::u16string& text)
{
    std::u16string out = text;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

GeneratedProfile GeneratedProfile::make(const ProfileShape& shape, uint64_t seed)
{
    Draw draw(seed);
    GeneratedProfile profile;
    profile.shape = shape;
    // The pool is never smaller than the keys a user needs. Otherwise the loop that picks distinct
    // keys could not end.
    const auto key_pool = distinct_names(draw, std::max<std::size_t>(kKeyPool, static_cast<std::size_t>(shape.keys_per_user)));
    const auto user_names = distinct_names(draw, static_cast<std::size_t>(shape.users));
    profile.users.reserve(user_names.size());
    std::vector<std::size_t> chosen;
    for (const auto& user_name : user_names) {
        GeneratedUser user{user_name, {}};
        chosen.clear();
        while (chosen.size() < static_cast<std::size_t>(shape.keys_per_user)) {
            const std::size_t pick = draw.below(key_pool.size());
            if (std::find(chosen.begin(), chosen.end(), pick) == chosen.end()) chosen.push_back(pick);
        }
        for (const std::size_t pick : chosen) {
            GeneratedKey key{key_pool[pick], {}};
            while (key.values.size() < static_cast<std::size_t>(shape.values_per_key)) {
                std::u16string value = draw.letters_and_digits(8, 16);
                // Values are compared exactly, case included. As none repeats within a key,
                // turning them into a set loses none.
                if (std::find(key.values.begin(), key.values.end(), value) == key.values.end())
                    key.values.push_back(std::move(value));
            }
            user.keys.push_back(std::move(key));
        }
        profile.users.push_back(std::move(user));
    }
    return profile;
}

scripted::Users GeneratedProfile::tree() const
{
    scripted::Users out;
    for (const auto& user : users) {
        scripted::Keys& keys = out[lowered(user.name)];
        for (const auto& key : user.keys) keys[lowered(key.name)] = scripted::Values(key.values.begin(), key.values.end());
    }
    return out;
}

std::vector<Lookup> make_lookups(const GeneratedProfile& profile, std::size_t wanted, std::size_t batch, uint64_t seed)
{
    Draw draw(seed);
    const std::size_t keys = static_cast<std::size_t>(profile.shape.keys_per_user);
    const std::size_t pairs = profile.users.size() * keys;
    // Rounds down to whole batches, but never below one: 1000 wanted of 2000 pairs in batches of
    // 300 gives 900. `batch` must not be 0.
    const std::size_t count = std::max<std::size_t>(batch, std::min(wanted, pairs) / batch * batch);

    // A partial shuffle of every pair's number: the first `count` are distinct and random.
    std::vector<uint32_t> order(pairs);
    std::iota(order.begin(), order.end(), 0U);
    // Step i swaps in a pair from position i or later, so positions already filled are not touched
    // again. The last position has nothing left to swap with.
    for (std::size_t i = 0; i < count && i + 1 < pairs; ++i)
        std::swap(order[i], order[i + draw.below(pairs - i)]);

    std::vector<Lookup> lookups;
    lookups.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The remainder matters only when there are fewer pairs than one batch; the order then
        // starts over and pairs repeat.
        const uint32_t pair = order[i % pairs];
        Lookup lookup;
        // With 20 keys per user, pair 47 is user 2, key 7.
        lookup.user = static_cast<uint32_t>(pair / keys);
        lookup.key = static_cast<uint32_t>(pair % keys);
        const GeneratedUser& user = profile.users[lookup.user];
        lookup.user_name = draw.recased(user.name);
        lookup.key_name = draw.recased(user.keys[lookup.key].name);
        lookup.user_lower = lowered(user.name);
        lookup.key_lower = lowered(user.keys[lookup.key].name);
        lookups.push_back(std::move(lookup));
    }
    return lookups;
}

std::u16string fresh_value(std::size_t serial)
{
    std::u16string out = u"added_";
    const std::string digits = std::to_string(serial);
    // Appended through iterators because a narrow string does not convert to UTF-16 by itself;
    // digits are ASCII, so each becomes one unit.
    out.append(digits.begin(), digits.end());
    return out;
}

}  // namespace bench

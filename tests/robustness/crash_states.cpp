/*
 * Computes the full contents of a round from its number alone, so a writing process and a checking
 * process agree without exchanging data. The naming functions feed both state(), which builds the
 * expected tree in memory, and enter(), which brings a component to the same contents through its
 * operations. round_named_in() goes the other way and takes the round number out of a stored
 * value, so it depends on the layout that value_text() gives. Committing is left to the caller of
 * enter().
 */
#include "tests/robustness/crash_states.h"

#include <ranges>
#include <string_view>
#include <vector>

#include "cf/cf_handles.hpp"
#include "framework/cxx/string_array.h"

namespace crash_states {
namespace {

// Pads with zeros on the left: 7 at width 3 gives "007". A longer number is not cut, so 1234 at
// width 3 stays "1234". The loop runs at least once, which gives 0 its digit.
std::u16string number(std::uint64_t n, std::size_t width)
{
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
        n /= 10;
    } while (n != 0);
    if (digits.size() < width) digits.insert(0, width - digits.size(), u'0');
    return digits;
}

cf::unique_string framework_string(const std::u16string& text)
{
    cf::unique_string out;
    (void)CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), out.put());
    return out;
}

// The values of one key in round `round`, as the array variant that Update and Add take.
CFRESULT values_variant(std::uint64_t round, int user, int key, cf::unique_variant& out)
{
    return cf::guarded([&] {
        // Each string is detached from its owner as it is produced, which passes it to the array
        // being built.
        cf::put_string_array(cf::string_array(std::views::iota(0, static_cast<int>(kValues)),
                                              [&](int index) { return framework_string(value_text(round, user, key, index)).detach(); }),
                             out.get());
        return RESULT_OK;
    });
}

}  // namespace

int users_in(std::uint64_t round)
{
    // With 400 users at most, rounds 0 to 4 have 400, 399, 398, 397 and 400: three steps each
    // remove one user and the fourth brings three back.
    return kMostUsers - static_cast<int>(round % 4);
}

std::u16string user_name(int user)
{
    return u"user" + number(static_cast<std::uint64_t>(user), 3);
}

std::u16string key_name(int key)
{
    return u"key" + number(static_cast<std::uint64_t>(key), 1);
}

// Round 27, user 5, key 1, value 2 gives "r000027.u005.k1.v2." and 40 times the letter b, as 27 %
// 26 is 1. The six digits after the r are what round_named_in() parses, so the two must change
// together.
std::u16string value_text(std::uint64_t round, int user, int key, int value)
{
    // The padding makes each row long enough that a commit writes many pages.
    return u"r" + number(round, 6) + u".u" + number(static_cast<std::uint64_t>(user), 3) + u".k" +
           number(static_cast<std::uint64_t>(key), 1) + u".v" + number(static_cast<std::uint64_t>(value), 1) + u"." +
           std::u16string(40, static_cast<char16_t>(u'a' + round % 26));
}

Users state(std::uint64_t round)
{
    Users users;
    for (int user = 0; user < users_in(round); ++user) {
        Keys& keys = users[user_name(user)];
        for (int key = 0; key < kKeys; ++key) {
            Values& values = keys[key_name(key)];
            for (int value = 0; value < kValues; ++value) values.insert(value_text(round, user, key, value));
        }
    }
    return users;
}

std::optional<std::uint64_t> round_named_in(const Users& users)
{
    for (const auto& [user, keys] : users)
        for (const auto& [key, values] : keys)
            for (const std::u16string& value : values) {
                // Shorter texts are turned away before units 1 to 6 are read as digits. The first
                // value met decides the answer, and a tree without values gives none.
                if (value.size() < 7 || value[0] != u'r') return std::nullopt;
                std::uint64_t round = 0;
                for (std::size_t i = 1; i < 7; ++i) {
                    if (value[i] < u'0' || value[i] > u'9') return std::nullopt;
                    round = round * 10 + static_cast<std::uint64_t>(value[i] - u'0');
                }
                return round;
            }
    return std::nullopt;
}

CFRESULT enter(VizAru::IUserProfileComponent& component, const char16_t* context, std::uint64_t round)
{
    const cf::unique_string context_name = framework_string(context);
    // Goes through all possible users, not just those of this round, because the ones beyond its
    // number may remain from an earlier round and have to be removed.
    for (int user = 0; user < kMostUsers; ++user) {
        const cf::unique_string user_text = framework_string(user_name(user));
        if (user >= users_in(round)) {
            const CFRESULT removed = component.RemoveUser(context_name.get(), user_text.get());
            // A user who is already absent is in the wanted state, so that result does not end the
            // work.
            if (removed != RESULT_NOT_FOUND) CF_RETURN_IF_FAILED(removed);
            continue;
        }
        for (int key = 0; key < kKeys; ++key) {
            const cf::unique_string key_text = framework_string(key_name(key));
            cf::unique_variant values;
            CF_RETURN_IF_FAILED(values_variant(round, user, key, values));
            // Update replaces an existing key; a user or key that this round brings back is added.
            CFRESULT result = component.Update(context_name.get(), user_text.get(), key_text.get(), values.get());
            if (result == RESULT_NOT_FOUND)
                result = component.Add(context_name.get(), user_text.get(), key_text.get(), values.get());
            CF_RETURN_IF_FAILED(result);
        }
    }
    return RESULT_OK;
}

}  // namespace crash_states

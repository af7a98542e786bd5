// The profiles every figure is measured on: users with keys of values, generated from a seed so
// that each run and each contender sees the same names, and the random mixed-case lookups of
// existing names that the operations are timed with.
#ifndef USERPROFILE_BENCH_GENERATED_PROFILE_H
#define USERPROFILE_BENCH_GENERATED_PROFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/scripted/scripted_source.h"

namespace bench {

struct ProfileShape {
    int users = 10000;
    int keys_per_user = 20;
    int values_per_key = 2;

    std::size_t values() const
    {
        return static_cast<std::size_t>(users) * static_cast<std::size_t>(keys_per_user) *
               static_cast<std::size_t>(values_per_key);
    }
};

struct GeneratedKey {
    std::u16string name;  // mixed case, as a host first wrote it
    std::vector<std::u16string> values;
};

struct GeneratedUser {
    std::u16string name;
    std::vector<GeneratedKey> keys;
};

// Names of 8 to 12 mixed-case ASCII letters (users unique ignoring case, keys drawn from a
// shared pool, distinct within a user), values of 8 to 16 letters and digits.
struct GeneratedProfile {
    ProfileShape shape;
    std::vector<GeneratedUser> users;

    static GeneratedProfile make(const ProfileShape& shape, uint64_t seed);
    // The tree a data source answers Load with: names as the component committed them, folded.
    scripted::Users tree() const;
};

std::u16string lowered(const std::u16string& text);

// One lookup: an existing user and key, by index, spelt in random letter case.
struct Lookup {
    uint32_t user = 0;
    uint32_t key = 0;
    std::u16string user_name;  // random case
    std::u16string key_name;   // random case
    std::u16string user_lower;  // what the floor and SQLite are handed: the work of folding done
    std::u16string key_lower;
};

// Lookups of distinct (user, key) pairs in random order, as many as `wanted` or every pair when
// there are fewer; the count is a multiple of `batch`, so that each aligned run of `batch`
// lookups names `batch` different keys.
std::vector<Lookup> make_lookups(const GeneratedProfile& profile, std::size_t wanted, std::size_t batch, uint64_t seed);

// A value text that the generator never makes (it has a character the generator never uses).
std::u16string fresh_value(std::size_t serial);

}  // namespace bench

#endif  // USERPROFILE_BENCH_GENERATED_PROFILE_H

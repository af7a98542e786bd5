// The floor that the component's figures are divided by: a nested standard map of the same
// profile under pre-lowered names, with no lock and no framework types.
#ifndef USERPROFILE_BENCH_FLOOR_MAP_H
#define USERPROFILE_BENCH_FLOOR_MAP_H

#include <map>
#include <set>
#include <string>

#include "bench/generated_profile.h"

namespace bench {

using FloorValues = std::set<std::u16string>;
using FloorKeys = std::map<std::u16string, FloorValues>;
using FloorUsers = std::map<std::u16string, FloorKeys>;

FloorUsers floor_of(const GeneratedProfile& profile);

}  // namespace bench

#endif  // USERPROFILE_BENCH_FLOOR_MAP_H

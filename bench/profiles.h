// What the figures of one profile size share, made once and kept for the whole run: the
// generated profiles, the lookups with their framework strings, and a component whose contexts
// hold those profiles.
#ifndef USERPROFILE_BENCH_PROFILES_H
#define USERPROFILE_BENCH_PROFILES_H

#include <vector>

#include "bench/generated_profile.h"
#include "cf/cf_handles.hpp"
#include "userprofile/userprofile.h"

namespace bench {

// Contexts as the component's figures name them; the calls spell them in another letter case.
inline constexpr char16_t kPlantContext[] = u"BenchPlant";    // every key two values
inline constexpr char16_t kSingleContext[] = u"BenchSingle";  // the same users and keys, one value each
inline constexpr char16_t kPlantArgument[] = u"benchPLANT";
inline constexpr char16_t kSingleArgument[] = u"BENCHsingle";

struct Profiles {
    GeneratedProfile plant;
    GeneratedProfile single;  // the first value of every key of `plant`
    std::vector<Lookup> lookups;
    std::size_t batch = 0;  // changes timed between two restorations; lookups.size() is a multiple
    std::vector<cf::unique_string> user_names;  // framework strings of lookups[i].user_name
    std::vector<cf::unique_string> key_names;
    cf::unique_string plant_argument;
    cf::unique_string single_argument;

    const GeneratedKey& key_of(const Lookup& lookup) const { return plant.users[lookup.user].keys[lookup.key]; }
};

const Profiles& profiles_for(int users);

// A component with kPlantContext and kSingleContext initialised from the scripted source.
// Figures that change it put back what they changed.
VizAru::IUserProfileComponent& loaded_component(int users);

// A component whose kPlantContext comes from the discarding source, filled through Add, so that
// its Commit costs the export alone.
VizAru::IUserProfileComponent& exporting_component(int users);

// Adds every value of `profile` under `context`, one Add of a key's values at a time.
CFRESULT add_all(VizAru::IUserProfileComponent& component, CFSTR context, const GeneratedProfile& profile);

// Gives back the components and profiles before the program ends.
void release_profiles();

}  // namespace bench

#endif  // USERPROFILE_BENCH_PROFILES_H

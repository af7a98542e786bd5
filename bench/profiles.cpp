/*
 * Makes the benchmark profiles and the components filled with them, on the first request for a
 * number of users, and hands out references to the kept objects. Generation starts from fixed
 * seeds, so that runs of one size can be compared. The component getters fetch the profiles first,
 * then fill a component either from a tree given to the scripted source or through Add on the
 * discarding source. One mutex guards the three maps, and a component that cannot be set up ends
 * the program.
 */
#include "bench/profiles.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "bench/bench_host.h"

namespace bench {
namespace {

constexpr uint64_t kProfileSeed = 0x5EED0001;
constexpr uint64_t kLookupSeed = 0x5EED0002;
constexpr std::size_t kLookups = 65536;
constexpr std::size_t kBatch = 1024;

std::mutex g_mutex;
// The profiles are held by pointer and a std::map does not move its entries, so references handed
// out stay good until release_profiles.
std::map<int, std::unique_ptr<Profiles>> g_profiles;
std::map<int, cf::com_ptr<VizAru::IUserProfileComponent>> g_components;
std::map<int, cf::com_ptr<VizAru::IUserProfileComponent>> g_exporting;

std::unique_ptr<Profiles> make_profiles(int users)
{
    auto made = std::make_unique<Profiles>();
    made->plant = GeneratedProfile::make(ProfileShape{users, 20, 2}, kProfileSeed);
    made->single = made->plant;
    made->single.shape.values_per_key = 1;
    for (auto& user : made->single.users)
        for (auto& key : user.keys) key.values.resize(1);
    const std::size_t pairs = made->plant.users.size() * static_cast<std::size_t>(made->plant.shape.keys_per_user);
    // At most half of all user and key pairs: 1000 users with 20 keys make 20000 pairs, so the
    // batch stays at 1024, while 50 users make 1000 pairs and a batch of 500.
    made->batch = std::min(kBatch, pairs / 2);
    made->lookups = make_lookups(made->plant, kLookups, made->batch, kLookupSeed);
    for (const auto& lookup : made->lookups) {
        made->user_names.push_back(framework_string(lookup.user_name));
        made->key_names.push_back(framework_string(lookup.key_name));
    }
    made->plant_argument = framework_string(kPlantArgument);
    made->single_argument = framework_string(kSingleArgument);
    return made;
}

void initialize_or_exit(VizAru::IUserProfileComponent& component, const char16_t* context, scripted::Users tree)
{
    scripted::Control& control = scripted_control();
    {
        // The lock covers only the writing of the script and is released before Initialize, so the
        // component does not run with the control's mutex held by this thread.
        std::lock_guard<std::mutex> guard(control.mutex);
        control.script.load_shape = scripted::LoadShape::tree;
        control.script.load_tree = std::move(tree);
    }
    const CFRESULT initialized = component.Initialize(framework_string(context).get());
    control.reset();  // the script's copy of the tree is not needed any more
    if (initialized != RESULT_OK) {
        std::fprintf(stderr, "Initialize through the scripted source: 0x%08X\n", static_cast<unsigned>(initialized));
        std::exit(2);
    }
}

}  // namespace

const Profiles& profiles_for(int users)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    auto& slot = g_profiles[users];
    if (!slot) slot = make_profiles(users);
    return *slot;
}

VizAru::IUserProfileComponent& loaded_component(int users)
{
    // Has to come before the guard: profiles_for locks g_mutex itself, and a std::mutex must not
    // be locked twice by one thread.
    const Profiles& profiles = profiles_for(users);
    std::lock_guard<std::mutex> guard(g_mutex);
    auto& slot = g_components[users];
    if (!slot) {
        auto component = create_component();
        if (!component) std::exit(2);
        use_scripted_source();
        initialize_or_exit(*component, kPlantContext, profiles.plant.tree());
        initialize_or_exit(*component, kSingleContext, profiles.single.tree());
        // Stored only after both contexts are loaded, so a filled slot is a complete component.
        slot = std::move(component);
    }
    return *slot;
}

VizAru::IUserProfileComponent& exporting_component(int users)
{
    const Profiles& profiles = profiles_for(users);
    std::lock_guard<std::mutex> guard(g_mutex);
    auto& slot = g_exporting[users];
    if (!slot) {
        auto component = create_component();
        if (!component) std::exit(2);
        use_discarding_source();
        const cf::unique_string context = framework_string(kPlantContext);
        const CFRESULT initialized = component->Initialize(context.get());
        const CFRESULT filled = CF_FAILED(initialized) ? initialized : add_all(*component, context.get(), profiles.plant);
        if (CF_FAILED(filled)) {
            std::fprintf(stderr, "filling a context of the discarding source: 0x%08X\n", static_cast<unsigned>(filled));
            std::exit(2);
        }
        slot = std::move(component);
    }
    return *slot;
}

CFRESULT add_all(VizAru::IUserProfileComponent& component, CFSTR context, const GeneratedProfile& profile)
{
    cf::unique_variant values;
    for (const auto& user : profile.users) {
        const cf::unique_string user_name = framework_string(user.name);
        for (const auto& key : user.keys) {
            put_strings(values, key.values);
            // The first Add that fails ends the walk with its code; keys added before it are not
            // taken back.
            CF_RETURN_IF_FAILED(component.Add(context, user_name.get(), framework_string(key.name).get(), values.get()));
        }
    }
    return RESULT_OK;
}

void release_profiles()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    // After this, references from the three getters dangle, so no figure may still be using one.
    g_components.clear();
    g_exporting.clear();
    g_profiles.clear();
}

}  // namespace bench

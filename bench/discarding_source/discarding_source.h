// A data-source plug-in for the figures: Load has no data, so the program fills the context
// through the interface, and Save returns success without looking at the tree, so that a Commit
// through it costs the component's export and nothing else.
#ifndef USERPROFILE_BENCH_DISCARDING_SOURCE_H
#define USERPROFILE_BENCH_DISCARDING_SOURCE_H

#include <atomic>

#include "cf/cf_guid.h"
#include "cf/cf_interfaces.h"

namespace discarding {

// {5E3A9C71-2D4B-4F86-B1A7-93C0E6D25F48}
CF_DEFINE_GUID(CLSID_DiscardingSource, 0x5E3A9C71, 0x2D4B, 0x4F86, 0xB1, 0xA7, 0x93, 0xC0, 0xE6, 0xD2, 0x5F, 0x48)
#define DISCARDING_SOURCE_CLSID_TEXT "{5E3A9C71-2D4B-4F86-B1A7-93C0E6D25F48}"

struct Control {
    std::atomic<int> saves{0};
};

using ControlFn = Control* (*)();

}  // namespace discarding

#endif  // USERPROFILE_BENCH_DISCARDING_SOURCE_H

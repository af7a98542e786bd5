// A set of objects that a call under test is aimed at, out-parameters holding marks, and a
// snapshot that tells whether the call changed any of them (handles and counts included).
#ifndef CF_CORE_TESTS_SCENE_H
#define CF_CORE_TESTS_SCENE_H

#include <cstdint>
#include <string>

#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"

namespace core_tests {

struct Scene {
    Scene();
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    CFSTR text = nullptr;          // "sample"
    CfVariant held{};              // owns the string "held"
    CfVariant boxed{};             // owns an array of variants: a string, an array, an integer
    CfVariant odd{};               // an unsupported tag
    CfVariant dangling{};          // a string by reference with a null address
    CfSafeArray* numbers = nullptr;  // 32-bit integers, bounds [-1 +3]: 10, 20, 30
    CfSafeArray* names = nullptr;    // strings, bounds [0 +2]: "a", null
    CfCriticalSection idle{nullptr};  // never initialised
    CfCriticalSection blank;          // not initialised yet; `impl` holds a mark

    // Out-parameters: a refused call leaves these marks as they are.
    CFSTR out_string;
    CfVariant out_variant{};
    CfSafeArray* out_array;
    void* out_data;
    uint32_t out_dims = 99;
    const CfSafeArrayBound* out_bounds;
    uint16_t out_vt = 0x7777;
    int32_t out_order = 55;
    uint32_t out_size = 4;
    char buffer[4] = {'m', 'a', 'r', 'k'};
};

std::string snapshot(const Scene& scene);

}  // namespace core_tests

#endif  // CF_CORE_TESTS_SCENE_H

/*
 * Declares, with C linkage in both languages, one call that runs a component's first fourteen
 * table slots and records their results.
 */
#ifndef USERPROFILE_TESTS_SLOT_ORDER_H
#define USERPROFILE_TESTS_SLOT_ORDER_H

#include "cf/cf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SlotResults {
    uint32_t add_ref, release;
    CFRESULT query;
    int query_same_pointer;
    CFRESULT start, stop, initialize, read, add, update, remove, remove_key, remove_user, read_all, commit;
};

void c_call_every_slot(void* component, struct SlotResults* out);

#ifdef __cplusplus
}
#endif

#endif

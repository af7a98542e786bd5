/* A tiny interface object built the way a C host builds one: a table of function pointers at
   the object's first word, slot 0 AddRef, slot 1 Release, slot 2 QueryInterface. It counts the
   calls and never frees itself, so that a test can read the counts after the last release. */
#ifndef CF_CORE_TESTS_COUNTING_OBJECT_H
#define CF_CORE_TESTS_COUNTING_OBJECT_H

#include "cf/cf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CountingTable;

typedef struct CountingObject {
    const struct CountingTable* table;
    uint32_t references;
    uint32_t add_refs;
    uint32_t releases;
    uint32_t queries;
} CountingObject;

/* One reference, held by the caller; no calls counted yet. */
void counting_object_init(CountingObject* object);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CF_CORE_TESTS_COUNTING_OBJECT_H */

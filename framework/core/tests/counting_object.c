/* Written in C on purpose: the library reaches it through slots of a plain table. */
#include "counting_object.h"

#include "cf/cf_result.h"

/* The slots are reached by position, so their order is part of the contract. add_ref and release
   have the same type, and swapping them would still compile. */
struct CountingTable {
    uint32_t(CF_CALL* add_ref)(CountingObject* self);
    uint32_t(CF_CALL* release)(CountingObject* self);
    CFRESULT(CF_CALL* query_interface)(CountingObject* self, const CfGuid* iid, void** out);
};

static uint32_t CF_CALL counting_add_ref(CountingObject* self)
{
    ++self->add_refs;
    return ++self->references;
}

static uint32_t CF_CALL counting_release(CountingObject* self)
{
    ++self->releases;
    /* Reaching 0 frees nothing; the count is 1 + add_refs - releases. */
    return --self->references;
}

static CFRESULT CF_CALL counting_query_interface(CountingObject* self, const CfGuid* iid, void** out)
{
    (void)iid;
    ++self->queries;
    /* A refused query leaves null behind, not a stale pointer. */
    if (out != NULL) *out = NULL;
    return RESULT_NO_INTERFACE;
}

static const struct CountingTable counting_table = {counting_add_ref, counting_release, counting_query_interface};

void counting_object_init(CountingObject* object)
{
    object->table = &counting_table;
    object->references = 1;
    object->add_refs = 0;
    object->releases = 0;
    object->queries = 0;
}

/* Calls the component through its table by slot index, as a C host does, so that the slot
   order is proven independently of the C++ compiler that built the module. */
#include <stddef.h>

#include "cf/cf_guid.h"
#include "cf/cf_result.h"
#include "slot_order.h"

typedef uint32_t(CF_CALL* CountFn)(void*);
typedef CFRESULT(CF_CALL* QueryFn)(void*, const CfGuid*, void**);
typedef CFRESULT(CF_CALL* NoArgFn)(void*);
typedef CFRESULT(CF_CALL* OneNameFn)(void*, CFSTR);
typedef CFRESULT(CF_CALL* TwoNamesFn)(void*, CFSTR, CFSTR);
typedef CFRESULT(CF_CALL* ThreeNamesFn)(void*, CFSTR, CFSTR, CFSTR);
typedef CFRESULT(CF_CALL* NamesAndValueFn)(void*, CFSTR, CFSTR, CFSTR, CfVariant*);
typedef CFRESULT(CF_CALL* TwoNamesAndValueFn)(void*, CFSTR, CFSTR, CfVariant*);

/* The table at the object's first word: one function pointer per slot. */
typedef void (*AnyFn)(void);
static AnyFn slot(void* object, size_t index)
{
    AnyFn* table = *(AnyFn**)object;
    return table[index];
}

void c_call_every_slot(void* component, struct SlotResults* out)
{
    CfVariant value;
    void* same = NULL;
    value.vt = 0;
    value.v.i8 = 0;

    out->add_ref = ((CountFn)slot(component, 0))(component);
    out->release = ((CountFn)slot(component, 1))(component);
    out->query = ((QueryFn)slot(component, 2))(component, &IID_ICfUnknown, &same);
    out->query_same_pointer = same == component;
    if (same != NULL) ((CountFn)slot(component, 1))(component);
    out->start = ((NoArgFn)slot(component, 3))(component);
    out->stop = ((NoArgFn)slot(component, 4))(component);
    /* Every operation with empty names, each answering with a message of its own. */
    out->initialize = ((OneNameFn)slot(component, 5))(component, NULL);
    out->read = ((NamesAndValueFn)slot(component, 6))(component, NULL, NULL, NULL, &value);
    out->add = ((NamesAndValueFn)slot(component, 7))(component, NULL, NULL, NULL, &value);
    out->update = ((NamesAndValueFn)slot(component, 8))(component, NULL, NULL, NULL, &value);
    out->remove = ((NamesAndValueFn)slot(component, 9))(component, NULL, NULL, NULL, &value);
    out->remove_key = ((ThreeNamesFn)slot(component, 10))(component, NULL, NULL, NULL);
    out->remove_user = ((TwoNamesFn)slot(component, 11))(component, NULL, NULL);
    out->read_all = ((TwoNamesAndValueFn)slot(component, 12))(component, NULL, NULL, &value);
    out->commit = ((OneNameFn)slot(component, 13))(component, NULL);
}

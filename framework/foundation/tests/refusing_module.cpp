// A module whose initialisation fails, with a result that the foundation library must pass on.
#include "cf/cf_core.h"
#include "framework/cxx/module_exports.h"

namespace {

CFRESULT refuse_init()
{
    return RESULT_NO_DATA;
}

CFRESULT refuse_creation(const CfGuid*, void*, const CfGuid*, CFSTR, void** result)
{
    if (result != nullptr) *result = nullptr;
    return RESULT_FAIL;
}

}  // namespace

const cf::module_definition cf::this_module{refuse_creation, refuse_init};

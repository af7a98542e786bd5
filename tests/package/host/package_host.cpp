// Loads the installed component module as a run time does, commits a value through the
// installed SQLite source and reads it back with a second component. It loads the module with
// dlopen itself: the package installs no platform library, so cf::platform::Module is not there.
#include <dlfcn.h>

#include <cstdio>

#include "cf/cf_core.h"
#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "userprofile/userprofile.h"

int main()
{
    // RTLD_NOW resolves the module's symbols at once, so a missing dependency is reported here by
    // dlerror and not in the middle of a later call.
    void* module = dlopen(USERPROFILE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::printf("cannot load %s: %s\n", USERPROFILE_MODULE, dlerror());
        return 1;
    }
    auto init = reinterpret_cast<CfInitModuleFn>(dlsym(module, "CfInitModule"));
    auto create = reinterpret_cast<CfCreateInstanceModuleFn>(dlsym(module, "CfCreateInstanceModule"));
    auto exit = reinterpret_cast<CfExitModuleFn>(dlsym(module, "CfExitModule"));
    // The three pointers are tested first, so init() runs only when the module has all its entry
    // points.
    if (init == nullptr || create == nullptr || exit == nullptr || CF_FAILED(init())) return 1;

    cf::unique_string context(CfCreateString(u"Plant1")), user(CfCreateString(u"alice")), key(CfCreateString(u"color"));
    int status = 0;
    {
        // The block releases the writer before the reader is created, so the value read back has
        // to come from what Commit stored.
        cf::com_ptr<VizAru::IUserProfileComponent> writer;
        CfVariant value;
        (void)CfVariantInit(&value);
        value.vt = 0x32;
        value.v.str = CfCreateString(u"Blue");
        // The chain stops at the first failure, so nothing is committed unless the value was
        // added. The variant is cleared afterwards either way.
        if (CF_FAILED(create(&CLSID_UserProfile, nullptr, &IID_IUserProfileComponent, nullptr, writer.put_void())) ||
            CF_FAILED(writer->Initialize(context.get())) ||
            CF_FAILED(writer->Add(context.get(), user.get(), key.get(), &value)) || CF_FAILED(writer->Commit(context.get())))
            status = 1;
        (void)CfVariantClear(&value);
    }
    if (status == 0) {
        cf::com_ptr<VizAru::IUserProfileComponent> reader;
        CfVariant value;
        (void)CfVariantInit(&value);
        // Starts unequal, so equality has to be reported by the comparison itself.
        int32_t order = 1;
        cf::unique_string blue(CfCreateString(u"Blue"));
        // The type is checked before the string member is used, as another type would hold
        // something else there. The reader is released at the end of this block, before the
        // module's exit function runs.
        if (CF_FAILED(create(&CLSID_UserProfile, nullptr, &IID_IUserProfileComponent, nullptr, reader.put_void())) ||
            CF_FAILED(reader->Initialize(context.get())) || CF_FAILED(reader->Read(context.get(), user.get(), key.get(), &value)) ||
            value.vt != 0x32 || CF_FAILED(CfCompareString(value.v.str, blue.get(), &order)) || order != 0)
            status = 1;
        (void)CfVariantClear(&value);
    }
    (void)exit();
    std::printf(status == 0 ? "read back Blue through the installed package\n" : "the installed package failed\n");
    return status;
}

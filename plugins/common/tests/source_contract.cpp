#include "plugins/common/tests/source_contract.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/component_host.h"
#include "userprofile/source_sync.h"

namespace source_test {

SourceModule load_source_module(const std::string& name)
{
    cf::platform::Module module = cf::platform::Module::load(support::module_file(name)).value;
    const cf::platform::ModuleEntryPoints entry = module.entry_points();
    module.release();  // loaded for the life of the process, as the foundation library keeps it
    return SourceModule{entry.init, entry.create, entry.exit};
}

uint32_t references_of(ICfUnknown* object)
{
    object->AddRef();
    return object->Release();
}

void check_create_instance_refusals(const SourceModule& module, const CfGuid& served, const CfGuid& other_class,
                                    CFSTR creation)
{
    struct Case {
        const char* name;
        const CfGuid* class_id;
        const CfGuid* interface_id;
        bool result_given;
        CFRESULT expected;
    };
    const Case cases[] = {
        {"no result variable", &served, &IID_IUserProfileDatasource, false, RESULT_NULL_POINTER},
        {"no class", nullptr, &IID_IUserProfileDatasource, true, RESULT_CLASS_NOT_AVAILABLE},
        {"another class", &other_class, &IID_IUserProfileDatasource, true, RESULT_CLASS_NOT_AVAILABLE},
        {"no interface", &served, nullptr, true, RESULT_INVALID_ARG},
        {"another interface", &served, &IID_ICfMapStringToVariant, true, RESULT_NO_INTERFACE},
    };
    EXPECT_EQ(module.init(), RESULT_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = &out;
        EXPECT_EQ(module.create(c.class_id, nullptr, c.interface_id, creation, c.result_given ? &out : nullptr),
                  c.expected);
        if (c.result_given) {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(module.exit(), RESULT_OK);
}

void check_two_interfaces(IUserProfileDatasource* source)
{
    ASSERT_NE(source, nullptr);
    struct Case {
        const char* name;
        const CfGuid* iid;
        CFRESULT expected;
    };
    const Case cases[] = {
        {"root interface", &IID_ICfUnknown, RESULT_OK},
        {"data-source interface", &IID_IUserProfileDatasource, RESULT_OK},
        {"map interface", &IID_ICfMapStringToVariant, RESULT_NO_INTERFACE},
        {"no identifier", nullptr, RESULT_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = &out;
        const uint32_t before = references_of(source);
        EXPECT_EQ(source->QueryInterface(c.iid, &out), c.expected);
        if (CF_SUCCEEDED(c.expected)) {
            EXPECT_EQ(out, static_cast<void*>(source));
            EXPECT_EQ(references_of(source), before + 1);
            source->Release();
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(references_of(source), before);
        }
    }
    EXPECT_EQ(source->QueryInterface(&IID_ICfUnknown, nullptr), RESULT_NULL_POINTER);
    EXPECT_EQ(source->Start(), RESULT_OK);
    EXPECT_EQ(source->Stop(), RESULT_OK);
}

void check_sync_interface(IUserProfileDatasource* source)
{
    ASSERT_NE(source, nullptr);
    const uint32_t before = references_of(source);
    void* out = nullptr;
    ASSERT_EQ(source->QueryInterface(&IID_IUserProfileSourceSync, &out), RESULT_OK);
    ASSERT_NE(out, nullptr);
    auto* sync = static_cast<IUserProfileSourceSync*>(out);
    EXPECT_EQ(references_of(source), before + 1);
    void* back = nullptr;
    EXPECT_EQ(sync->QueryInterface(&IID_IUserProfileDatasource, &back), RESULT_OK);
    EXPECT_EQ(back, static_cast<void*>(source));
    if (back != nullptr) source->Release();
    sync->Release();
    EXPECT_EQ(references_of(source), before);
}

}  // namespace source_test

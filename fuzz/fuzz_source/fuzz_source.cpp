/*
 * Plays a data source whose behaviour is scripted through one global control block, and records
 * there what it was asked to do. CfCreateInstanceModule makes an instance through create, and its
 * methods log each Start, Load, Save and SaveChanges before they throw or return the result set in
 * the block. Load gives away the pending answer, while Save and SaveChanges leave copies of what
 * they received for the caller to inspect. Settings are read at the moment of each call, so they
 * must be in place beforehand and apply to all live instances alike.
 */
#include "fuzz/fuzz_source/fuzz_source.h"

#include <stdexcept>

#include "cf/cf_handles.hpp"
#include "framework/cxx/text_of.h"
#include "userprofile/change_set.h"
#include "userprofile/userprofile.h"

namespace fuzz_source {
namespace {

Control g_control;

using cf::text_of;

// The throw a behaviour asks for: a standard exception or something else entirely, so that
// the component's guards for both are driven.
void throw_if(Throw what, const char* where)
{
    // Throw::nothing matches neither test, so the caller goes on to return its configured result.
    if (what == Throw::standard) throw std::runtime_error(where);
    if (what == Throw::other) throw 42;
}

// Both interfaces share one reference count, so a reference taken through either keeps the whole
// object alive.
class FuzzSource final : public IUserProfileDatasource, public IUserProfileChangeSink {
public:
    explicit FuzzSource(int instance) : instance_(instance) { ++g_control.live_instances; }
    FuzzSource(const FuzzSource&) = delete;
    FuzzSource& operator=(const FuzzSource&) = delete;

    uint32_t CF_CALL AddRef() noexcept override { return ++count_; }
    uint32_t CF_CALL Release() noexcept override
    {
        // The new count is kept in a local because count_ no longer exists after delete this.
        const uint32_t now = --count_;
        if (now == 0) delete this;
        return now;
    }
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override
    {
        if (out == nullptr) return RESULT_NULL_POINTER;
        if (iid != nullptr && (CfGuidEqual(iid, &IID_ICfUnknown) || CfGuidEqual(iid, &IID_IUserProfileDatasource))) {
            *out = static_cast<IUserProfileDatasource*>(this);
            AddRef();
            return RESULT_OK;
        }
        // The flag is looked up at query time, not stored per instance: changing it later changes
        // what an existing instance answers.
        if (iid != nullptr && g_control.next.takes_changes && CfGuidEqual(iid, &IID_IUserProfileChangeSink)) {
            *out = static_cast<IUserProfileChangeSink*>(this);
            AddRef();
            return RESULT_OK;
        }
        *out = nullptr;
        return RESULT_NO_INTERFACE;
    }
    CFRESULT CF_CALL Start() override
    {
        g_control.calls.push_back({Call::Kind::start, instance_, {}});
        throw_if(g_control.next.start_throws, "fuzz source Start");
        return g_control.next.start_result;
    }
    CFRESULT CF_CALL Stop() override { return RESULT_OK; }
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) override
    {
        const cf::unique_string name(contextName);  // ours to destroy
        g_control.calls.push_back({Call::Kind::load, instance_, text_of(name.get())});
        // The variant is copied bitwise and the block's own is then reset, so its contents have
        // one owner. With a null output the answer stays pending for a later Load.
        if (g_control.answer_pending && profiles != nullptr) {
            *profiles = g_control.answer;
            (void)CfVariantInit(&g_control.answer);
            g_control.answer_pending = false;
        }
        throw_if(g_control.next.load_throws, "fuzz source Load");
        return g_control.next.load_result;
    }
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) override
    {
        const cf::unique_string name(contextName);
        g_control.calls.push_back({Call::Kind::save, instance_, text_of(name.get())});
        // An untaken copy is cleared before the next replaces it, or it would leak. If the new
        // copy fails, saved_pending ends false.
        if (g_control.saved_pending) (void)CfVariantClear(&g_control.saved);
        (void)CfVariantInit(&g_control.saved);
        g_control.saved_pending = profiles != nullptr && CF_SUCCEEDED(CfVariantCopy(&g_control.saved, profiles));
        throw_if(g_control.next.save_throws, "fuzz source Save");
        return g_control.next.save_result;
    }

    CFRESULT CF_CALL SaveChanges(CFSTR contextName, const UserProfileChange* changes, uint32_t count) override
    {
        const cf::unique_string name(contextName);
        g_control.calls.push_back({Call::Kind::save_changes, instance_, text_of(name.get())});
        g_control.changes.clear();
        for (uint32_t i = 0; i < count; ++i)
            g_control.changes.push_back(
                {changes[i].kind, text_of(changes[i].user), text_of(changes[i].key), text_of(changes[i].value)});
        throw_if(g_control.next.save_throws, "fuzz source Save");
        return g_control.next.save_result;
    }

private:
    // Private, so that an instance can only end through Release.
    ~FuzzSource() { --g_control.live_instances; }
    int instance_;
    uint32_t count_ = 0;
};

CFRESULT create(const CfGuid* classId, const CfGuid* interfaceId, void** result)
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    if (classId == nullptr || !CfGuidEqual(classId, &CLSID_FuzzSource)) return RESULT_CLASS_NOT_AVAILABLE;
    // Only failure codes stop creation; a success code such as 1 still makes an instance.
    if (CF_FAILED(g_control.next.creation_result)) return g_control.next.creation_result;
    // Numbers start at 1, and a refused creation uses none up. The object begins with a count of
    // zero.
    cf::com_ptr<FuzzSource> source(new FuzzSource(++g_control.created));
    return source->QueryInterface(interfaceId, result);
}

}  // namespace
}  // namespace fuzz_source

#define FUZZ_SOURCE_EXPORT extern "C" CF_DLL_EXPORT

FUZZ_SOURCE_EXPORT fuzz_source::Control* FuzzSourceControl() noexcept
{
    return &fuzz_source::g_control;
}

FUZZ_SOURCE_EXPORT CFRESULT CF_CALL CfInitModule() noexcept
{
    return RESULT_OK;
}

FUZZ_SOURCE_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid* classId, void*, const CfGuid* interfaceId,
                                                           CFSTR, void** result) noexcept
{
    return cf::guarded([&] { return fuzz_source::create(classId, interfaceId, result); });
}

FUZZ_SOURCE_EXPORT CFRESULT CF_CALL CfExitModule() noexcept
{
    return RESULT_OK;
}

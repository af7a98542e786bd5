// Initialize: creates a context's data source, loads the context and enters it in the store,
// replacing a context of the same folded name.
#include "cf/cf_foundation.h"
#include "exchange/profile_exchange.h"
#include "module/trace.h"
#include "module/user_profile.h"

namespace VizAru {

CFRESULT CUserProfile::initialize(CFSTR systemContext)
{
    const CCfString name = CCfString::copy_of(systemContext);
    if (name.empty()) {
        trace::message(trace::kFailure, u"SystemContext is empty");
        return RESULT_INVALID_ARG;
    }

    cf::com_ptr<IUserProfileDatasource> plugin;
    cf::com_ptr<IUserProfileChangeSink> sink;
    cf::com_ptr<IUserProfileSourceSync> sync;
    try {
        const CCfString key = CCfString::from_text(u"UserProfileSource");
        const CFRESULT created = CreateMainPluginByKey(key.handle(), plugin.put_void());
        if (CF_FAILED(created)) {
            trace::with_code(trace::kFailure, "Could not create AccessControlSource - Mandatory component, ErrCode %1:x ",
                             created);
            data_source_initialized_.store(false);
            return RESULT_FAIL;
        }
        (void)plugin->Start();
        // Asked before the first Load, so that a data source that takes change sets need not
        // keep anything to find them itself.
        void* changes = nullptr;
        if (CF_SUCCEEDED(plugin->QueryInterface(&IID_IUserProfileChangeSink, &changes)) && changes != nullptr)
            sink = cf::com_ptr<IUserProfileChangeSink>::attach(static_cast<IUserProfileChangeSink*>(changes));
        void* synced = nullptr;
        if (CF_SUCCEEDED(plugin->QueryInterface(&IID_IUserProfileSourceSync, &synced)) && synced != nullptr)
            sync = cf::com_ptr<IUserProfileSourceSync>::attach(static_cast<IUserProfileSourceSync*>(synced));
        data_source_initialized_.store(true);
        trace::message(trace::kProgress, u"UserProfileDatasource is initialized");
    } catch (const std::exception& error) {
        trace::with_exception(trace::kFailure, "Can not initialize UserProfileDatasource, Exception: ", error);
        return RESULT_FAIL;
    }

    ParameterMap parameters;
    try {
        parameters.emplace(config_file_parameter(), name);
    } catch (const std::exception& error) {
        // The data source exists by now; what fails is the context it was to load.
        trace::with_exception(trace::kFailure, "LoadConfiguration failed, Exception: ", error);
        return RESULT_FAIL;
    }

    // A commit of the context being replaced ends first: its turn is taken outside the lock.
    std::shared_ptr<ProfileContext> replaced;
    {
        ReadGuard guard(lock_);
        replaced = find_shared_context(contexts_, systemContext);
    }
    std::unique_lock<std::recursive_mutex> replaced_turn;
    if (replaced) replaced_turn = std::unique_lock<std::recursive_mutex>(replaced->commit_turn);

    CFRESULT result = RESULT_OK;
    WriteGuard guard(lock_);
    try {
        const CCfString folded = name.fold();
        // The old context goes before the new one is loaded.
        contexts_.erase(folded);
        if (replaced_turn) replaced_turn.unlock();
        replaced.reset();
        auto context = std::make_shared<ProfileContext>(parameters, plugin.get());
        context->change_sink = sink;
        context->source_sync = sync;
        const CFRESULT loaded = LoadConfiguration(*context);
        if (loaded == RESULT_OK || loaded == RESULT_NO_DATA) {
            contexts_.emplace(name.fold(), std::move(context));
        } else {
            result = loaded;
        }
    } catch (const std::exception& error) {
        trace::with_exception(trace::kFailure, "LoadConfiguration failed, Exception: ", error);
        result = RESULT_FAIL;
    }
    return result;
}

}  // namespace VizAru

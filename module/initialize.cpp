// Initialize: creates a context's data source, loads the context and enters it in the store,
// replacing a context of the same folded name.
#include "cf/cf_foundation.h"
#include "exchange/profile_exchange.h"
#include "module/trace.h"
#include "module/user_profile.h"

namespace VizAru {

CFRESULT CUserProfile::initialize(CFSTR systemContext, ExceptionStage& stage)
{
    const CCfString name = CCfString::copy_of(systemContext);
    if (name.empty()) {
        trace::write(messages::kInitializeEmpty);
        return RESULT_INVALID_ARG;
    }

    cf::com_ptr<IUserProfileDatasource> plugin;
    cf::com_ptr<IUserProfileChangeSink> sink;
    cf::com_ptr<IUserProfileSourceSync> sync;
    const CCfString key = CCfString::from_text(u"UserProfileSource");
    const CFRESULT created = CreateMainPluginByKey(key.handle(), plugin.put_void());
    if (CF_FAILED(created)) {
        trace::write(messages::kSourceNotCreated, created);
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
    trace::write(messages::kSourceInitialized);

    // The data source exists by now; what fails in building the parameters and, under the lock,
    // in loading is the context it was to load.
    ParameterMap parameters;
    {
        const ExceptionStage::Scope building(stage, messages::kLoadFailed);
        parameters.emplace(config_file_parameter(), name);
    }

    // A commit of the context being replaced ends first: its turn is taken outside the lock.
    std::shared_ptr<SourcedContext> replaced;
    {
        ReadGuard guard(lock_);
        replaced = contexts_.find_shared(systemContext);
    }
    std::unique_lock<std::recursive_mutex> replaced_turn;
    if (replaced) replaced_turn = std::unique_lock<std::recursive_mutex>(replaced->commit_turn);

    WriteGuard guard(lock_);
    const ExceptionStage::Scope loading(stage, messages::kLoadFailed);
    const CCfString folded = name.fold();
    // The old context goes before the new one is loaded.
    contexts_.erase(folded);
    if (replaced_turn) replaced_turn.unlock();
    replaced.reset();
    auto context = std::make_shared<SourcedContext>(parameters, plugin.get());
    context->change_sink = sink;
    context->source_sync = sync;
    if (sink) context->record_changes();
    const CFRESULT loaded = LoadConfiguration(context->data_source.get(), *context);
    if (loaded != RESULT_OK && loaded != RESULT_NO_DATA) return loaded;
    contexts_.enter(name.fold(), std::move(context));
    return RESULT_OK;
}

}  // namespace VizAru

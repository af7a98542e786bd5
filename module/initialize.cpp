// Initialize: creates a context's data source, loads the context and enters it in the store,
// replacing a context of the same folded name.
//
// The data source loads outside the component's lock, so that a slow Load holds up no other
// context: readers of the context being replaced see the old one until the new one is swapped in
// by one short exclusive step. Meanwhile the call holds the replaced context's commit turn (taken
// before the lock, as Commit takes it), so that the load sees what a commit of it wrote and no
// commit of it starts until it has been replaced.
#include "cf/cf_foundation.h"
#include "exchange/profile_exchange.h"
#include "module/trace.h"
#include "module/user_profile.h"

namespace VizAru {

CFRESULT CUserProfile::initialize(CFSTR systemContext, ExceptionStage& stage, bool on_touch)
{
    // A host that lets go of the component while its data source loads gets it destroyed when the
    // call ends, not under it.
    const cf::com_ptr<IUserProfileComponent> alive(this);

    const CCfString name = CCfString::copy_of(systemContext);
    if (name.empty()) {
        trace::write(messages::kInitializeEmpty);
        return RESULT_INVALID_ARG;
    }

    cf::com_ptr<IUserProfileDatasource> plugin;
    cf::com_ptr<IUserProfileChangeSink> sink;
    cf::com_ptr<IUserProfileSourceSync> sync;
    cf::com_ptr<IUserProfileRowSource> rows;
    cf::com_ptr<IUserProfileUserSource> by_user;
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
    bool whole = false;
    if (sink) {
        void* clears = nullptr;
        if (CF_SUCCEEDED(plugin->QueryInterface(&IID_IUserProfileWholeChanges, &clears)) && clears != nullptr) {
            (void)cf::com_ptr<IUserProfileChangeSink>::attach(static_cast<IUserProfileChangeSink*>(clears));
            whole = true;
        }
    }
    // A data source that hands over its rows loads through them, with no tree between.
    void* streamed = nullptr;
    if (CF_SUCCEEDED(plugin->QueryInterface(&IID_IUserProfileRowSource, &streamed)) && streamed != nullptr)
        rows = cf::com_ptr<IUserProfileRowSource>::attach(static_cast<IUserProfileRowSource*>(streamed));
    // Users load when first read only where a commit can be written as change records, which
    // never touch what was not loaded.
    void* users = nullptr;
    if (on_touch && sink && CF_SUCCEEDED(plugin->QueryInterface(&IID_IUserProfileUserSource, &users)) && users != nullptr)
        by_user = cf::com_ptr<IUserProfileUserSource>::attach(static_cast<IUserProfileUserSource*>(users));
    void* synced = nullptr;
    if (CF_SUCCEEDED(plugin->QueryInterface(&IID_IUserProfileSourceSync, &synced)) && synced != nullptr)
        sync = cf::com_ptr<IUserProfileSourceSync>::attach(static_cast<IUserProfileSourceSync*>(synced));
    data_source_initialized_.store(true);
    trace::write(messages::kSourceInitialized);

    // The data source exists by now; what fails in building the parameters and in loading is the
    // context it was to load.
    ParameterMap parameters;
    CCfString folded;
    stage.during(messages::kLoadFailed, [&] {
        parameters.emplace(config_file_parameter(), name);
        folded = name.fold();
    });

    // Declared before the turn, which must let go of the context's mutex before the context can go.
    std::shared_ptr<SourcedContext> replaced;
    std::unique_lock<std::recursive_mutex> turn;
    replaced = context_for_commit(systemContext, turn);

    // Puts `incoming` (none after a failed load) where `replaced` was. The context under the name
    // changed meanwhile only if a data source's Load initialised it again on this thread, or if
    // there was none and another call entered one: then that one's turn is taken instead, and
    // this call, the last to swap, wins.
    auto swap_in = [&](std::shared_ptr<SourcedContext> incoming) {
        for (;;) {
            {
                WriteGuard guard(lock_);
                if (contexts_.find(systemContext) == replaced.get()) {
                    contexts_.erase(folded);
                    if (incoming) contexts_.enter(folded, std::move(incoming));
                    break;
                }
            }
            if (turn) turn.unlock();
            replaced = context_for_commit(systemContext, turn);
        }
        // The replaced context, its profiles and its data source go outside the lock and the turn.
        if (turn) turn.unlock();
        replaced.reset();
    };

    return stage.during(messages::kLoadFailed, [&]() -> CFRESULT {
        std::shared_ptr<SourcedContext> context;
        CFRESULT loaded = RESULT_FAIL;
        // The one catch of Initialize: a load that throws fails as one that answers a failure,
        // and the replaced context is gone after it all the same, before the converter reports it.
        try {
            context = std::make_shared<SourcedContext>(parameters, plugin.get());
            context->change_sink = sink;
            context->source_sync = sync;
            context->takes_whole = whole;
            context->row_source = rows;
            context->user_source = by_user;
            if (sink) context->record_changes();
            if (by_user) {
                loaded = load_users(by_user.get(), context->name, {}, context->users, context->key_names);
                // A context the data source does not hold has nothing to load later.
                context->partial = loaded == RESULT_OK;
            } else {
                loaded = rows ? load_rows(rows.get(), *context) : LoadConfiguration(context->data_source.get(), *context);
            }
        } catch (...) {
            swap_in(nullptr);
            throw;
        }
        if (loaded != RESULT_OK && loaded != RESULT_NO_DATA) {
            swap_in(nullptr);
            return loaded;
        }
        swap_in(std::move(context));
        return RESULT_OK;
    });
}

}  // namespace VizAru

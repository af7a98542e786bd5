// A context whose users load when first read (InitializeOnTouch): a Read or ReadAll loads the user
// it names, any other operation the whole context. Both call the data source holding the context's commit
// turn and nothing of the component's lock, then enter what came in one exclusive step, unless
// the context was replaced or made whole meanwhile.
#include <utility>
#include <vector>

#include "exchange/profile_exchange.h"
#include "module/user_profile.h"

namespace VizAru {

CFRESULT CUserProfile::touch_user(CFSTR context, const FoldedName& user)
{
    std::unique_lock<std::recursive_mutex> turn;
    const std::shared_ptr<SourcedContext> found = context_for_commit(context, turn);
    if (!found) return RESULT_OK;
    {
        ReadGuard guard(lock_);
        if (!found->partial || found->touched.count(user.probe()) != 0) return RESULT_OK;
    }
    const CCfString name = user.holder();
    UserMap loaded;
    NamePool pool;
    const CFRESULT answer = load_users(found->user_source.get(), found->name, {name}, loaded, pool);
    // A context no longer stored holds no user.
    if (CF_FAILED(answer) && answer != RESULT_NO_DATA) return answer;
    // Only the user stored under the folded name, as a whole load would make it readable.
    std::optional<KeyMap> keys;
    if (auto entry = loaded.find(name); entry != loaded.end()) keys = std::move(entry->second);

    WriteGuard guard(lock_);
    if (contexts_.find(context) != found.get() || !found->partial || found->touched.count(name) != 0) return RESULT_OK;
    if (keys) {
        // The key names join the context's pool; the values keep their records.
        KeyMap pooled;
        for (auto& [key, values] : *keys) {
            CCfString shared = found->key_names.find(key.text(), key.length());
            if (!shared.has_record()) shared = found->key_names.keep(key);
            pooled.emplace_hint(pooled.end(), std::move(shared), std::move(values));
        }
        found->users.emplace(name, std::move(pooled));
    }
    found->touched.insert(name);
    return RESULT_OK;
}

CFRESULT CUserProfile::make_whole(CFSTR context)
{
    {
        ReadGuard guard(lock_);
        const SourcedContext* found = contexts_.find(context);
        if (found == nullptr || !found->partial) return RESULT_OK;
    }
    std::unique_lock<std::recursive_mutex> turn;
    const std::shared_ptr<SourcedContext> found = context_for_commit(context, turn);
    if (!found) return RESULT_OK;
    {
        ReadGuard guard(lock_);
        if (!found->partial) return RESULT_OK;
    }
    // Declared before the guard: the users it ends up holding go after the lock is let go.
    ProfileContext whole(found->parameters);
    const CFRESULT loaded = found->row_source ? load_rows(found->row_source.get(), whole)
                                              : LoadConfiguration(found->data_source.get(), whole);
    if (CF_FAILED(loaded) && loaded != RESULT_NO_DATA) return loaded;
    WriteGuard guard(lock_);
    if (contexts_.find(context) != found.get() || !found->partial) return RESULT_OK;
    // Only Reads touched a partial context: it has no changes to keep.
    found->users.swap(whole.users);
    found->key_names.swap(whole.key_names);
    found->partial = false;
    found->touched.clear();
    return RESULT_OK;
}

}  // namespace VizAru

// A context whose users load when first touched (InitializeOnTouch): an operation that names a
// user loads that user, one that needs every user (a whole-tree commit, StartReplace) the whole
// context. Both call the data source holding the context's commit turn and nothing of the
// component's lock, then enter what came in one exclusive step, unless the context was replaced
// or made whole meanwhile.
#include <algorithm>
#include <utility>
#include <vector>

#include "exchange/profile_exchange.h"
#include "module/user_profile.h"

namespace VizAru {
namespace {

// The whole load `whole` in place of the partial `context`, under the exclusive lock. Untouched
// users come from the load. Each touched user becomes what a refresh would make of it: the load's
// profile with this host's changes applied on top, the changes from then on counting from it
// (ProfileContext::bring_in); so no change is lost or counted twice, and the context is what a
// commit followed by a whole load would show. `incoming` keeps the load's touched users, to be
// let go of after the lock with `whole`. What can fail comes before the context changes.
void enter_whole(SourcedContext& context, ProfileContext& whole, UserMap& incoming)
{
    std::vector<CCfString> gone;
    gone.reserve(context.touched.size());
    for (const CCfString& user : context.touched) {
        auto node = whole.users.extract(user);
        if (node)
            incoming.insert(std::move(node));
        else
            gone.push_back(user);
    }
    // The touched users' key names join the loaded pool, so that keys added later share them.
    for (const auto& [user, keys] : context.users)
        for (const auto& [key, values] : keys) (void)whole.key_names.keep(key);
    context.bring_in(incoming, gone, false);
    // Moving nodes allocates nothing.
    while (!context.users.empty()) {
        auto node = context.users.extract(context.users.begin());
        whole.users.erase(node.key());
        whole.users.insert(std::move(node));
    }
    context.users.swap(whole.users);
    context.key_names.swap(whole.key_names);
    context.partial = false;
    context.touched.clear();
}

}  // namespace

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
    // Declared before the guard: the users they end up holding go after the lock is let go.
    ProfileContext whole(found->parameters);
    UserMap incoming;
    const CFRESULT loaded = found->row_source ? load_rows(found->row_source.get(), whole)
                                              : LoadConfiguration(found->data_source.get(), whole);
    if (CF_FAILED(loaded) && loaded != RESULT_NO_DATA) return loaded;
    WriteGuard guard(lock_);
    if (contexts_.find(context) != found.get() || !found->partial) return RESULT_OK;
    enter_whole(*found, whole, incoming);
    return RESULT_OK;
}

void CUserProfile::keep_touched(const SourcedContext& context, UserMap& incoming, std::vector<CCfString>& gone,
                                UserMap& untouched)
{
    for (auto at = incoming.begin(); at != incoming.end();) {
        const auto next = std::next(at);
        if (context.touched.count(at->first) == 0) untouched.insert(incoming.extract(at));
        at = next;
    }
    gone.erase(std::remove_if(gone.begin(), gone.end(),
                              [&](const CCfString& user) { return context.touched.count(user) == 0; }),
               gone.end());
}

}  // namespace VizAru

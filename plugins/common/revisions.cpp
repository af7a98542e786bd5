/*
 * Tells an instance what other writers changed in a stored context after a revision it holds,
 * using reads the store supplies as functions. Both questions first check that the records after
 * that revision still exist; if not, the answer is the whole context, or simply that it changed.
 * The rest supports those records: how far they are pruned, which users a commit names and who
 * wrote it.
 */
#include "plugins/common/revisions.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>

namespace profile_source {

Revision pruned_through_after(const StoredContext& context, Revision revision)
{
    const auto id = static_cast<std::int64_t>(revision);
    const std::int64_t kept = kept_revisions();
    // With 1000 kept, revision 1001 prunes through 1, while revision 1000 leaves the mark alone.
    // The maximum stops the mark moving back when the kept count is raised later.
    return id > kept ? std::max(context.pruned_through, static_cast<Revision>(id - kept)) : context.pruned_through;
}

namespace {

// Without its records (pruned, or a revision the context never had: the store was made
// afresh), what changed after `from` cannot be told.
bool records_miss(const StoredContext& context, Revision from)
{
    return from < context.pruned_through || from > context.revision;
}

}  // namespace

ContextChanges changes_of(const std::optional<StoredContext>& context, std::optional<Revision> from,
                          const ChangeReads& reads)
{
    ContextChanges answer;
    if (!context) {
        answer.kind = ContextChanges::Kind::no_context;
        return answer;
    }
    // Set before any early return, so that even an answer of nothing moves the caller forward.
    answer.revision = context->revision;
    bool whole = !from || records_miss(*context, *from);
    if (!whole) {
        const Others others = reads.others(*from);
        if (others == Others::none) {
            answer.kind = ContextChanges::Kind::nothing;
            return answer;
        }
        whole = others == Others::whole;
    }
    if (whole) {
        answer.kind = ContextChanges::Kind::whole;
        answer.users = reads.whole();
        return answer;
    }
    std::vector<Text> touched = reads.touched(*from);
    answer.kind = touched.empty() ? ContextChanges::Kind::nothing : ContextChanges::Kind::users;
    for (Text& user : touched) {
        // This reads the user as stored now, not the single changes, so a touched user without
        // stored keys is reported as removed.
        std::optional<Keys> keys = reads.user(user);
        if (!keys)
            answer.removed.push_back(std::move(user));
        else
            answer.users[user] = std::move(*keys);
    }
    return answer;
}

bool changed_after(const std::optional<StoredContext>& context, Revision* from,
                   const std::function<Others(Revision from)>& others)
{
    if (!context || context->revision == *from) return false;
    const bool changed = records_miss(*context, *from) || others(*from) != Others::none;
    // Without this step, a long run of the writer's own commits could leave `*from` behind the
    // pruned mark and count as a change.
    if (!changed) *from = context->revision;
    return changed;
}

std::vector<TextView> touched_users(const ProfileChanges& changes)
{
    std::vector<TextView> users;
    std::unordered_set<TextView> named;
    TextView last;
    for (const Change& change : changes) {
        // Records come grouped by user: most are told apart from the last one without a lookup.
        if (!users.empty() && change.user == last) continue;
        last = change.user;
        // The set catches a user who comes back later: a, b, a gives a, b.
        if (named.insert(change.user).second) users.push_back(change.user);
    }
    return users;
}

std::int64_t kept_revisions()
{
    constexpr std::int64_t kDefault = 1000;
    const char* text = std::getenv("CF_USERPROFILE_KEPT_REVISIONS");
    if (text == nullptr || *text == '\0') return kDefault;
    std::int64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto parsed = std::from_chars(text, end, value);
    // The whole text must be a number of at least 1; "12x", "0" and an overflowing number give the
    // default.
    return parsed.ec == std::errc() && parsed.ptr == end && value >= 1 ? value : kDefault;
}

Text new_writer_id()
{
    std::random_device random;
    std::uniform_int_distribution<unsigned> unit(0, 0xFFFF);
    Text id;
    for (int i = 0; i < 8; ++i) id.push_back(static_cast<char16_t>(unit(random)));
    return id;
}

}  // namespace profile_source

#include "plugins/common/revisions.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <unordered_set>

#include "framework/text/utf.h"
#include "platform/platform.h"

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

// Whether the store holds under `from` another commit than the one seen there, or none: it was
// restored from an older copy, or a standby took over without the newest commits and handed
// their numbers out again. What changed after `from` cannot be told then either.
// A revision whose commit the caller never saw is taken at its number. The caller's own newer
// commit is looked at as well: a store that lost it may hold nothing else the caller missed.
bool other_commit(const RevisionMark& from, const std::function<std::optional<CommitId>(Revision revision)>& commit)
{
    const auto lost = [&](Revision revision, const CommitId& seen) {
        const std::optional<CommitId> stored = commit(revision);
        return !stored || *stored != seen;
    };
    if (from.revision != 0 && from.commit && lost(from.revision, *from.commit)) return true;
    return from.own_commit && from.own_revision > from.revision && lost(from.own_revision, *from.own_commit);
}

}  // namespace

ContextChanges changes_of(const std::optional<StoredContext>& context, const std::optional<RevisionMark>& from,
                          const ChangeReads& reads)
{
    ContextChanges answer;
    if (!context) {
        answer.kind = ContextChanges::Kind::no_context;
        return answer;
    }
    answer.revision = context->revision;
    answer.commit = context->revision != 0 ? reads.commit(context->revision) : std::nullopt;
    bool whole = !from || records_miss(*context, from->revision) || other_commit(*from, reads.commit);
    if (!whole) {
        const Others others = reads.others(from->revision);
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
    std::vector<Text> touched = reads.touched(from->revision);
    answer.kind = touched.empty() ? ContextChanges::Kind::nothing : ContextChanges::Kind::users;
    for (Text& user : touched) {
        std::optional<Keys> keys = reads.user(user);
        if (!keys)
            answer.removed.push_back(std::move(user));
        else
            answer.users[user] = std::move(*keys);
    }
    return answer;
}

bool changed_after(const std::optional<StoredContext>& context, RevisionMark* from,
                   const std::function<Others(Revision from)>& others,
                   const std::function<std::optional<CommitId>(Revision revision)>& commit)
{
    // A context this caller saw stored and that is gone is a change as well.
    if (!context) return from->revision != 0 || from->own_commit.has_value();
    if (other_commit(*from, commit)) return true;
    if (context->revision == from->revision) return false;
    const bool changed = records_miss(*context, from->revision) || others(from->revision) != Others::none;
    if (!changed) *from = RevisionMark{context->revision, commit(context->revision)};
    return changed;
}

namespace {

// The records of one user (key empty) or of one user's key, as they come, grouped.
using Group = std::pair<TextView, TextView>;

Group group_of(const Change& change)
{
    const bool keyed = change.kind != USERPROFILE_USER_PRESENT && change.kind != USERPROFILE_USER_REMOVED &&
                       change.kind != USERPROFILE_USER_DROPPED;
    return {change.user, keyed ? change.key : TextView()};
}

bool same_change(const Change& a, const Change& b)
{
    return a.kind == b.kind && a.user == b.user && a.key == b.key && a.value == b.value;
}

std::map<Group, std::vector<const Change*>> grouped(const ProfileChanges& changes)
{
    std::map<Group, std::vector<const Change*>> groups;
    for (const Change& change : changes) groups[group_of(change)].push_back(&change);
    return groups;
}

}  // namespace

ProfileChanges without_landed(const ProfileChanges& changes, const ProfileChanges& landed)
{
    // A commit that clears the context writes it whole: made again, it ends the same.
    if (clears_context(changes)) return changes;
    const auto made = grouped(landed);
    const auto given = grouped(changes);
    const auto alike = [&](const Group& group) {
        const auto found = made.find(group);
        if (found == made.end()) return false;
        const std::vector<const Change*>& ours = given.at(group);
        return std::equal(ours.begin(), ours.end(), found->second.begin(), found->second.end(),
                          [](const Change* a, const Change* b) { return same_change(*a, *b); });
    };
    ProfileChanges left;
    for (const Change& change : changes)
        if (!alike(group_of(change))) left.push_back(change);
    return left;
}

std::chrono::milliseconds reconnect_budget()
{
    constexpr std::int64_t kDefault = 30000;
    const char* text = std::getenv("CF_USERPROFILE_RECONNECT_MS");
    std::int64_t value = kDefault;
    if (text != nullptr && *text != '\0') {
        const char* end = text + std::strlen(text);
        const auto parsed = std::from_chars(text, end, value);
        if (parsed.ec != std::errc() || parsed.ptr != end || value < 0) value = kDefault;
    }
    return std::chrono::milliseconds(value);
}

std::vector<TextView> touched_users(const ProfileChanges& changes)
{
    std::vector<TextView> users;
    std::unordered_set<TextView> named;
    TextView last;
    for (const Change& change : changes) {
        if (change.kind == USERPROFILE_CONTEXT_CLEARED) continue;
        // Records come grouped by user: most are told apart from the last one without a lookup.
        if (!users.empty() && change.user == last) continue;
        last = change.user;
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

Revision listed_after(const StoredContext& context, Revision after, std::uint32_t last, bool* pruned)
{
    Revision from = std::min(after, context.revision);
    if (last != 0 && context.revision - from > last) from = context.revision - last;
    *pruned = from < context.pruned_through;
    return std::max(from, context.pruned_through);
}

const Text& writer_name()
{
    static const Text name = [] {
        std::string program = cf::platform::executable_path();
        if (const auto slash = program.find_last_of(cf::platform::path_separator == '/' ? "/" : "\\/");
            slash != std::string::npos)
            program.erase(0, slash + 1);
        std::string said = cf::platform::station_name();
        if (!program.empty()) said += " " + program;
        return cf::text::utf16_from_utf8(said);
    }();
    return name;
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

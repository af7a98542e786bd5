#include "plugins/common/revisions.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>

namespace profile_source {

std::vector<TextView> touched_users(const ProfileChanges& changes)
{
    std::vector<TextView> users;
    std::unordered_set<TextView> named;
    TextView last;
    for (const Change& change : changes) {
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

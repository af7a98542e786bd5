// What a not-found result was missing. The component answers RESULT_NOT_FOUND alike for a user,
// a key and a value; the message names the one that is absent.
#ifndef UPCTL_NOT_FOUND_H
#define UPCTL_NOT_FOUND_H

#include <optional>
#include <string>

#include "tools/upctl/host.h"

namespace upctl {

// "user alice", "key color of user alice", "value Blue of key color of user alice", or for a
// key that holds none, "no value under key color of user alice". Without a key (or value) the
// question stops at the user (or key).
std::string missing_part(Host& host, const std::string& user, const std::optional<std::string>& key = {},
                         const std::optional<std::string>& value = {});

}  // namespace upctl

#endif  // UPCTL_NOT_FOUND_H

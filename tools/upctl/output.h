// What upctl prints: values one per line, profiles as an indented tree, or JSON.
#ifndef UPCTL_OUTPUT_H
#define UPCTL_OUTPUT_H

#include <string>
#include <string_view>
#include <vector>

#include "tools/upctl/profile_tree.h"

namespace upctl {

// Everything upctl prints on standard output goes through here, so that a write that fails
// (a full disk, a closed pipe) is noticed and not taken for a complete output.
void write_output(std::string_view text);
// Flushes standard output: false, with the system's reason, once anything printed so far could
// not be written.
bool output_written(std::string& reason);

// One whole piece of output (the answer of a command, one change of watch): while it is written a
// stop signal waits, and at its end the output is flushed, so that an interrupt or termination
// ends the process after the document or before it, never inside it.
class Document {
public:
    Document() noexcept;
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
};

void print_values(const std::vector<std::string>& values);
// `key` lines with `  value` lines below them.
void print_profile(const Profile& profile);
// {"user": "...", "keys": {"key": ["v1", ...]}}
void print_profile_json(const std::string& user, const Profile& profile);
// Each user on a line of its own, with its profile indented below it.
void print_context(const ContextProfiles& users);
// {"context": "...", "users": {"alice": {"color": ["Blue"]}}}: the form import reads.
void print_context_json(const std::string& context, const ContextProfiles& users);
// One change that watch saw: the changed users' profiles and the users that are gone, as text
// (each user with its profile below it, "USER (removed)") or as one JSON document
// {"context": "...", "users": {...}, "removed": ["..."]}.
void print_change(const std::string& context, const ContextProfiles& changed, const std::vector<std::string>& removed,
                  bool json);

}  // namespace upctl

#endif  // UPCTL_OUTPUT_H

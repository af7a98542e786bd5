// What upctl prints: values one per line, profiles as an indented tree, or JSON.
#ifndef UPCTL_OUTPUT_H
#define UPCTL_OUTPUT_H

#include <cstdint>
#include <cstdio>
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

// Which commit a change of watch is: a line above it ("revision N by WRITER at TIME"), or in
// JSON the members "revision", "writer", "time" after "context". `behind`: the watch fell
// behind the kept records, and the whole context follows ("behind": true).
struct CommitHeading {
    uint64_t revision = 0;
    std::string writer;
    std::string time;
    bool behind = false;
    uint64_t behind_from = 0;  // the revision the watch had printed through
};
void print_commit(const std::string& context, const CommitHeading& heading, const ContextProfiles& changed,
                  const std::vector<std::string>& removed, bool json);

// A commit of watch laid out as print_commit lays it out, a user at a time, for a whole context
// too large to hold: the text gathers in a spool file (in memory where none can be made) and
// goes to standard output whole at publish(), so that a failure on the way prints nothing and a
// stop falls before the document or after it.
class SpooledCommit {
public:
    SpooledCommit(const std::string& context, const CommitHeading& heading, bool json);
    ~SpooledCommit();
    SpooledCommit(const SpooledCommit&) = delete;
    SpooledCommit& operator=(const SpooledCommit&) = delete;
    // False once the spool could not be written.
    bool user(const UserProfile& user);
    // Writes the document, the removed users last; false, with the reason, when it could not.
    bool publish(const std::vector<std::string>& removed, std::string& reason);

private:
    bool spill();

    std::FILE* spool_ = nullptr;
    std::string text_;
    bool json_;
    std::size_t users_ = 0;
    bool failed_ = false;
};

// One listed commit of history.
struct CommitLine {
    uint64_t revision = 0;
    std::string writer;
    std::string time;
    bool whole = false;
    std::vector<std::string> users;
};
// One line a commit ("REVISION  TIME  WRITER  user, user"), oldest first, after a line that
// says when older ones are gone; or {"context", "revision", "pruned", "commits": [...]}.
void print_history(const std::string& context, uint64_t revision, bool pruned, const std::vector<CommitLine>& commits,
                   bool json);

}  // namespace upctl

#endif  // UPCTL_OUTPUT_H

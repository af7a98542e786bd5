/*
 * Lays out profiles, commits and history as indented text or as JSON built by hand, and sends them
 * to standard output. The printers open a Document and pass their text to write_output, which
 * records a failed write instead of returning it; output_written flushes and reports the failure
 * later. A commit is put together from heading_text, append_user for its users and tail_text, in
 * that order, because each piece continues the JSON the one before left open. print_commit sends
 * these pieces out as they grow, while SpooledCommit gathers them and prints at publish().
 */
#include "tools/upctl/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tools/upctl/text.h"
#include "tools/upctl/trace_capture.h"

namespace upctl {
namespace {

// The first write error's reason; errno is taken at once, before anything else can change it.
std::string g_output_error;

// Callers set errno to 0 before the operation, so a stale code is not reported; a failure that
// sets none is recorded as EIO.
void note_output_error()
{
    if (g_output_error.empty()) g_output_error = std::strerror(errno != 0 ? errno : EIO);
}

void print_line(const std::string& indent, const std::string& text)
{
    write_output(indent + readable_text(text) + '\n');
}

void print_profile_indented(const Profile& profile, const std::string& indent)
{
    for (const KeyValues& key : profile) {
        print_line(indent, key.key);
        for (const std::string& value : key.values) print_line(indent + "  ", value);
    }
}

// JSON is written as it goes, in the component's order: building an ordered document first
// would look every member up in a list, quadratic in the keys of a user.
std::string json_text(const std::string& text)
{
    return json_string(text);
}

// The members of a user (keys with their values) at `indent`, as dump(2) would lay them out;
// a long text goes to standard output on the way unless `held`.
void write_keys(std::string& out, const Profile& profile, const std::string& indent, bool held = false)
{
    // An empty object or list is written closed on one line, so the loops below can assume at
    // least one member.
    if (profile.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    for (std::size_t k = 0; k < profile.size(); ++k) {
        const KeyValues& key = profile[k];
        out += indent + "  " + json_text(key.key) + ": ";
        if (key.values.empty()) {
            out += "[]";
        } else {
            out += "[\n";
            // The comma depends on the position, so the last value gets none. At an indent of four
            // spaces, a key stands at six, its values at eight, its closing bracket at six and the
            // user's brace at four.
            for (std::size_t v = 0; v < key.values.size(); ++v)
                out += indent + "    " + json_text(key.values[v]) + (v + 1 < key.values.size() ? ",\n" : "\n");
            out += indent + "  ]";
        }
        out += k + 1 < profile.size() ? ",\n" : "\n";
        // Tested after a whole key, so the text passes 65536 bytes by at most what one key adds.
        // Whatever the caller had put in `out` leaves first and in order; `held` keeps the text in
        // `out` for a caller that decides itself where it goes.
        if (!held && out.size() > (1u << 16)) {
            write_output(out);
            out.clear();
        }
    }
    out += indent + "}";
}

// The "users" member's value at the document's second level.
void write_users(std::string& out, const ContextProfiles& users)
{
    if (users.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    for (std::size_t u = 0; u < users.size(); ++u) {
        out += "    " + json_text(users[u].user) + ": ";
        // This may send `out` to standard output and empty it, so nothing here may rely on its
        // earlier content or length.
        write_keys(out, users[u].keys, "    ");
        out += u + 1 < users.size() ? ",\n" : "\n";
    }
    out += "  }";
}

}  // namespace

void write_output(std::string_view text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_output_error();
}

bool output_written(std::string& reason)
{
    errno = 0;
    // Output still in the stream's buffer may fail only when it is flushed, so the flush comes
    // before the verdict.
    if (std::fflush(stdout) != 0) note_output_error();
    if (std::ferror(stdout) != 0) note_output_error();
    // The recorded error is never cleared: after one failed write, every later call answers false
    // with that first reason.
    if (g_output_error.empty()) return true;
    reason = "standard output could not be written: " + g_output_error;
    return false;
}

Document::Document() noexcept
{
    cf::platform::hold_stop_signals();
}

Document::~Document()
{
    // The flush comes before the stop signals are released, so a waiting stop finds the document
    // already handed over. A destructor cannot return a failure, so it is recorded for
    // output_written.
    errno = 0;
    if (std::fflush(stdout) != 0) note_output_error();
    cf::platform::release_stop_signals();
}

void print_values(const std::vector<std::string>& values)
{
    const Document document;
    for (const std::string& value : values) print_line({}, value);
}

void print_profile(const Profile& profile)
{
    const Document document;
    print_profile_indented(profile, {});
}

void print_profile_json(const std::string& user, const Profile& profile)
{
    const Document document;
    std::string out = "{\n  \"user\": " + json_text(user) + ",\n  \"keys\": ";
    write_keys(out, profile, "  ");
    // `out` holds what write_keys has not yet sent, perhaps just the end of the document.
    write_output(out + "\n}\n");
}

void print_context(const ContextProfiles& users)
{
    const Document document;
    for (const UserProfile& user : users) {
        print_line({}, user.user);
        print_profile_indented(user.keys, "  ");
    }
}

void print_change(const std::string& context, const ContextProfiles& changed, const std::vector<std::string>& removed,
                  bool json)
{
    report_notices();  // a file opened again, say, before what it brought
    const Document document;
    if (!json) {
        print_context(changed);
        for (const std::string& user : removed) print_line({}, user + " (removed)");
        return;
    }
    std::string out = "{\n  \"context\": " + json_text(context) + ",\n  \"users\": ";
    write_users(out, changed);
    // Laid out as the rest of the document: one name a line, as dump(2) would.
    out += ",\n  \"removed\": ";
    if (removed.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < removed.size(); ++i)
            out += "    " + json_text(removed[i]) + (i + 1 < removed.size() ? ",\n" : "\n");
        out += "  ]";
    }
    write_output(out + "\n}\n");
}

namespace {

// The same layout as print_line, but returned as text, so that it can go to a spool file as well
// as to standard output.
std::string line_text(const std::string& indent, const std::string& text)
{
    return indent + readable_text(text) + '\n';
}

// The JSON form ends right after the "users" name, without a value: append_user or tail_text must
// supply it. A heading that is behind gives no writer or time in either form. An empty writer
// becomes "?" in text but stays an empty string in JSON.
std::string heading_text(const std::string& context, const CommitHeading& heading, bool json)
{
    if (!json) {
        if (heading.behind)
            return line_text({}, "behind: commits after revision " + std::to_string(heading.behind_from) +
                                     " are no longer kept; the whole context at revision " +
                                     std::to_string(heading.revision) + " follows");
        const std::string writer = heading.writer.empty() ? std::string("?") : heading.writer;
        return line_text({}, "revision " + std::to_string(heading.revision) + " by " + writer + " at " + heading.time);
    }
    std::string out = "{\n  \"context\": " + json_text(context) + ",\n";
    if (heading.behind)
        out += "  \"behind\": true,\n  \"revision\": " + std::to_string(heading.revision) + ",\n";
    else
        out += "  \"revision\": " + std::to_string(heading.revision) + ",\n  \"writer\": " + json_text(heading.writer) +
               ",\n  \"time\": " + json_text(heading.time) + ",\n";
    return out + "  \"users\": ";
}

// One user of the document; `first` for the first of its "users" member.
void append_user(std::string& out, const UserProfile& user, bool first, bool json)
{
    if (!json) {
        out += line_text({}, user.user);
        for (const KeyValues& key : user.keys) {
            out += line_text("  ", key.key);
            for (const std::string& value : key.values) out += line_text("    ", value);
        }
        return;
    }
    // The separator goes before a user, since the caller need not know whether another follows.
    // Two users give an opening brace and the first, then a comma and the second; tail_text adds
    // the last line break and the closing brace.
    out += first ? "{\n" : ",\n";
    out += "    " + json_text(user.user) + ": ";
    // Held, because the text may belong in a spool file and must not reach standard output from
    // here.
    write_keys(out, user.keys, "    ", true);
}

// `users` must be the number of users appended before: with 0 no brace was opened and the whole
// empty object is written here, otherwise the open one is closed. The text form needs just the
// removed names.
std::string tail_text(const std::vector<std::string>& removed, std::size_t users, bool json)
{
    std::string out;
    if (!json) {
        for (const std::string& user : removed) out += line_text({}, user + " (removed)");
        return out;
    }
    out += users == 0 ? "{}" : "\n  }";
    out += ",\n  \"removed\": ";
    if (removed.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < removed.size(); ++i)
            out += "    " + json_text(removed[i]) + (i + 1 < removed.size() ? ",\n" : "\n");
        out += "  ]";
    }
    return out + "\n}\n";
}

}  // namespace

void print_commit(const std::string& context, const CommitHeading& heading, const ContextProfiles& changed,
                  const std::vector<std::string>& removed, bool json)
{
    report_notices();
    const Document document;
    std::string out = heading_text(context, heading, json);
    for (std::size_t u = 0; u < changed.size(); ++u) {
        append_user(out, changed[u], u == 0, json);
        // Tested between users, so one user's text is complete in `out` before it is sent.
        if (out.size() > (1u << 16)) {
            write_output(out);
            out.clear();
        }
    }
    write_output(out + tail_text(removed, changed.size(), json));
}

SpooledCommit::SpooledCommit(const std::string& context, const CommitHeading& heading, bool json)
    : spool_(std::tmpfile()), text_(heading_text(context, heading, json)), json_(json)
{
}

SpooledCommit::~SpooledCommit()
{
    if (spool_ != nullptr) (void)std::fclose(spool_);
}

// Without a spool file this succeeds and leaves the text in memory, where it goes on growing. A
// failed write is remembered in failed_, and from then on each call answers false without writing
// again.
bool SpooledCommit::spill()
{
    if (spool_ == nullptr || failed_) return !failed_;
    if (std::fwrite(text_.data(), 1, text_.size(), spool_) != text_.size()) failed_ = true;
    text_.clear();
    return !failed_;
}

bool SpooledCommit::user(const UserProfile& user)
{
    append_user(text_, user, users_ == 0, json_);
    ++users_;
    // Below 65536 bytes the text just waits in text_; from that size on it is moved to the spool.
    return text_.size() < (1u << 16) || spill();
}

bool SpooledCommit::publish(const std::vector<std::string>& removed, std::string& reason)
{
    // Moves the remaining text behind what is already spooled. An earlier failed write is also
    // caught here, before any of the document is printed.
    if (!spill()) {
        reason = "the whole context could not be gathered in a spool file before it is printed";
        return false;
    }
    // Added after the spill, so with a spool file text_ now holds the tail alone, and without one
    // the whole document. Writing text_ last is therefore right in both cases.
    text_ += tail_text(removed, users_, json_);
    report_notices();
    {
        const Document document;
        if (spool_ != nullptr) {
            std::rewind(spool_);
            char block[1u << 16];
            for (std::size_t got = 0; (got = std::fread(block, 1, sizeof block, spool_)) > 0;)
                write_output(std::string_view(block, got));
            // A read of 0 bytes ends the loop at the end of the file and on an error alike; ferror
            // tells them apart.
            if (std::ferror(spool_) != 0) {
                reason = "the spool file of the whole context could not be read back";
                return false;
            }
        }
        write_output(text_);
    }
    // The block above has closed the Document, so a failure of its final flush is already recorded
    // and is included in this answer.
    return output_written(reason);
}

void print_history(const std::string& context, uint64_t revision, bool pruned, const std::vector<CommitLine>& commits,
                   bool json)
{
    const Document document;
    if (!json) {
        if (pruned)
            print_line({}, "(older commits are no longer kept)");
        for (const CommitLine& commit : commits) {
            std::string users;
            // A commit marked whole shows this phrase in the place of names. Otherwise the names
            // are joined by commas: alice and bob give "alice, bob", as the separator is left out
            // while `users` is empty.
            if (commit.whole) users = "(too many users to list)";
            for (const std::string& user : commit.users) users += (users.empty() ? "" : ", ") + user;
            print_line({}, std::to_string(commit.revision) + "  " + commit.time + "  " +
                               (commit.writer.empty() ? std::string("?") : commit.writer) + "  " + users);
        }
        return;
    }
    // Unlike the users of a context, the list of commits is built whole in memory and written once
    // at the end.
    std::string out = "{\n  \"context\": " + json_text(context) + ",\n  \"revision\": " + std::to_string(revision) +
                      ",\n  \"pruned\": " + (pruned ? "true" : "false") + ",\n  \"commits\": ";
    if (commits.empty()) out += "[]";
    else {
        out += "[\n";
        for (std::size_t c = 0; c < commits.size(); ++c) {
            const CommitLine& commit = commits[c];
            out += "    {\n      \"revision\": " + std::to_string(commit.revision) + ",\n      \"writer\": " +
                   json_text(commit.writer) + ",\n      \"time\": " + json_text(commit.time) +
                   ",\n      \"whole\": " + (commit.whole ? "true" : "false") + ",\n      \"users\": ";
            if (commit.users.empty()) out += "[]";
            else {
                out += "[\n";
                for (std::size_t u = 0; u < commit.users.size(); ++u)
                    out += "        " + json_text(commit.users[u]) + (u + 1 < commit.users.size() ? ",\n" : "\n");
                out += "      ]";
            }
            out += "\n    }";
            out += c + 1 < commits.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    write_output(out + "\n}\n");
}

void print_context_json(const std::string& context, const ContextProfiles& users)
{
    const Document document;
    std::string out = "{\n  \"context\": " + json_text(context) + ",\n  \"users\": ";
    // Long contexts leave in parts during this call; the line below sends the rest with the
    // closing brace.
    write_users(out, users);
    write_output(out + "\n}\n");
}

}  // namespace upctl

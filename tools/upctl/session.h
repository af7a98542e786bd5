// One run of upctl against one initialised context: one command, or the commands of a shell.
#ifndef UPCTL_SESSION_H
#define UPCTL_SESSION_H

#include <optional>
#include <string>
#include <vector>

#include "tools/upctl/context_source.h"
#include "tools/upctl/host.h"
#include "tools/upctl/import_file.h"
#include "tools/upctl/profile_tree.h"

namespace upctl {

class Session {
public:
    // `shell`: several commands, so that export and import --replace must see this session's
    // own changes, which the data source does not hold yet.
    Session(Host& host, std::string context, bool shell)
        : host_(host), context_(std::move(context)), shell_(shell), source_users_(context_)
    {
    }

    Host& host() noexcept { return host_; }
    const std::string& context() const noexcept { return context_; }
    bool shell() const noexcept { return shell_; }
    // A command that names one user: its context loads users as they are first read.
    bool on_touch = false;

    // Loads the context into the component; after a commit the session refreshes it (or, where
    // the data source cannot refresh, loads it afresh), so that it sees what others committed.
    CFRESULT load(std::string& reason);
    // Brings in what other stations committed, keeping this session's own changes.
    CFRESULT refresh(std::string& reason);
    // A user that a command of this session named, so that it may exist without the data source
    // knowing it yet.
    void named(const std::string& user);
    // Every user as this session holds it now, with folded names in ordinal order. The interface
    // cannot list users: in a shell those the data source listed at the last load and those
    // named since are each read back; one command has changed nothing yet, so the data source's
    // answer is what the component loaded.
    CFRESULT users(ContextProfiles& out, std::string& reason);

    // An import file read before the context was chosen (its "context" member may choose it).
    std::optional<ImportFile> prepared_import;

private:
    Host& host_;
    std::string context_;
    bool shell_;
    // The users the data source holds, through one instance of its own for the whole session.
    ContextUsers source_users_;
    bool loaded_ = false;
    bool listed_known_ = false;
    std::vector<std::string> listed_;
    std::vector<std::string> named_;
};

}  // namespace upctl

#endif  // UPCTL_SESSION_H

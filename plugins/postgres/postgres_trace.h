// The plug-in's own line beside the failure line of its trace engine (Core/UserProfilePostgres,
// plugins/common/source_trace.h). Messages name the operation, the server (never a password) and
// the reason; never a name or value of a profile.
#ifndef USERPROFILE_POSTGRES_TRACE_H
#define USERPROFILE_POSTGRES_TRACE_H

namespace postgres_source::trace {

// Level 3: "<operation>, server <label>: retrying after SQLSTATE <state> (attempt <n>)".
void retry(const char* operation, const char* label, const char* sqlstate, int attempt) noexcept;

}  // namespace postgres_source::trace

#endif  // USERPROFILE_POSTGRES_TRACE_H

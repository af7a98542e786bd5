// The plug-in's own trace engine (Core/UserProfilePostgres), made at module load and taken down
// at unload. Messages name the operation, the server (never a password) and the reason; never a
// name or value of a profile.
#ifndef USERPROFILE_POSTGRES_TRACE_H
#define USERPROFILE_POSTGRES_TRACE_H

namespace postgres_source::trace {

void create_engine() noexcept;
void destroy_engine() noexcept;

// Level 2: "<operation>, server <label>: <reason>".
void failure(const char* operation, const char* label, const char* reason) noexcept;
// Level 3: "<operation>, server <label>: retrying after SQLSTATE <state> (attempt <n>)".
void retry(const char* operation, const char* label, const char* sqlstate, int attempt) noexcept;

}  // namespace postgres_source::trace

#endif  // USERPROFILE_POSTGRES_TRACE_H

// The plug-in's own trace engine (Core/UserProfileSqlite), made at module load and taken down
// at unload. Messages name the operation, the database file and the reason; never a name or
// value of a profile.
#ifndef USERPROFILE_SQLITE_TRACE_H
#define USERPROFILE_SQLITE_TRACE_H

namespace sqlite_source::trace {

void create_engine() noexcept;
void destroy_engine() noexcept;

// Level 2: "<operation>, database <file>: <reason>".
void failure(const char* operation, const char* file, const char* reason) noexcept;

}  // namespace sqlite_source::trace

#endif  // USERPROFILE_SQLITE_TRACE_H

// The trace engine of a data-source module (category Core, the component name its definition
// gives), made at module load and taken down at unload. Messages name the operation, the store
// and the reason; never a name or value of a profile.
#ifndef USERPROFILE_COMMON_SOURCE_TRACE_H
#define USERPROFILE_COMMON_SOURCE_TRACE_H

#include "cf/cf_trace.hpp"

namespace profile_source::trace {

// `failure_line` is the text of failure() with %1 the operation, %2 the store, %3 the reason,
// e.g. "%1, database %2: %3"; both texts live as long as the module.
void create_engine(const char* component, const char* failure_line) noexcept;
void destroy_engine() noexcept;

// Level 2: the module's failure line.
void failure(const char* operation, const char* store, const char* reason) noexcept;

// For a plug-in's lines of its own.
const cf::trace::Engine& engine() noexcept;

}  // namespace profile_source::trace

#endif  // USERPROFILE_COMMON_SOURCE_TRACE_H

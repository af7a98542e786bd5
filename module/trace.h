// The component's trace messages: the level test first, then the text handed to the trace
// library as 16-bit text (no parameter) or as an 8-bit text with one parameter in a record.
#ifndef USERPROFILE_TRACE_H
#define USERPROFILE_TRACE_H

#include <exception>

#include "cf/cf_types.h"

namespace VizAru::trace {

enum : uint32_t { kFailure = 2, kMilder = 3, kProgress = 4 };

// The engine lives from module load to unload.
void create_engine() noexcept;
void destroy_engine() noexcept;

bool enabled(uint32_t level) noexcept;

// A message without parameters.
void message(uint32_t level, const CfChar* text) noexcept;
// A message whose %1 is a name held by the component (folded names, values).
void with_text(uint32_t level, const char* text, const CfChar* name) noexcept;
// A message whose %1 is a name as the caller passed it.
void with_argument(uint32_t level, const char* text, CFSTR argument) noexcept;
// A message whose %1:x is a 32-bit code.
void with_code(uint32_t level, const char* text, int32_t code) noexcept;
// An exception message: the description travels as parameter 1.
void with_exception(uint32_t level, const char* text, const std::exception& error) noexcept;

}  // namespace VizAru::trace

#endif  // USERPROFILE_TRACE_H

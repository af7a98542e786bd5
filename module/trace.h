// Writing the component's trace messages (module/messages.h): the level test first, then the
// text handed to the trace library as 16-bit text (no parameter) or as an 8-bit text with one
// parameter in a record.
#ifndef USERPROFILE_TRACE_H
#define USERPROFILE_TRACE_H

#include <exception>

#include "cf/cf_types.h"
#include "module/messages.h"

namespace VizAru::trace {

// The engine lives from module load to unload.
void create_engine() noexcept;
void destroy_engine() noexcept;

// One message of the table, with its parameter.
void write(const messages::None& message) noexcept;
void write(const messages::Argument& message, CFSTR argument) noexcept;
void write(const messages::Text& message, const CfChar* text) noexcept;
void write(const messages::Code& message, int32_t code) noexcept;
void write(const messages::Exception& message, const std::exception& error) noexcept;

}  // namespace VizAru::trace

#endif  // USERPROFILE_TRACE_H

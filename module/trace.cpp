/*
 * Formats the component's trace messages and hands them to one engine shared by the write
 * overloads. Each overload tests the message's level first, so a disabled message costs no string
 * conversion. It then builds a Record holding its single parameter, while a message without a
 * parameter goes straight to the engine's handle. create_engine and destroy_engine bracket that
 * use.
 */
#include "module/trace.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cf/cf_core.h"
#include "cf/cf_trace.hpp"

namespace VizAru::trace {
namespace {

// Constant-initialised, so no dynamic initialiser in another source file can run before it exists.
constinit cf::trace::Engine g_engine;

// The parameters of one message; further ones are dropped.
using Record = cf::trace::Params<9>;

bool enabled(uint32_t level) noexcept
{
    return g_engine.enabled(level);
}

// Name text → UTF-8 through the core library; any failure gives the empty text.
void add_name(Record& record, const CfChar* name) noexcept
{
    // Stands in for a null name, which is converted like an empty one.
    static const CfChar kEmpty[1] = {0};
    char* buffer = nullptr;
    CFSTR temporary = nullptr;
    if (CF_SUCCEEDED(CfCreateCFSTRfromWCHAR(name != nullptr ? name : kEmpty, -1, &temporary))) {
        uint32_t size = 0;
        // The call without a buffer only fetches the size to allocate; the second call fills the
        // buffer.
        if (CF_SUCCEEDED(CfCreateUTF8fromCFSTR(temporary, -1, nullptr, &size)) && size > 0) {
            buffer = static_cast<char*>(std::malloc(size));
            if (buffer != nullptr && CF_FAILED(CfCreateUTF8fromCFSTR(temporary, -1, buffer, &size))) {
                std::free(buffer);
                buffer = nullptr;
            }
        }
    }
    (void)CfDestroyString(temporary);
    // Reached after a failure too, with a null buffer, so the record gets its one parameter either
    // way.
    record.add_text(buffer);
    std::free(buffer);
}

}  // namespace

void create_engine() noexcept
{
    g_engine.create("Core", "UserProfileComponent");
}

void destroy_engine() noexcept
{
    g_engine.destroy();
}

void write(const messages::None& message) noexcept
{
    if (!enabled(message.level)) return;
    // When the conversion gives null, the message is still written, with empty text.
    char* narrow = trace_string_wide_to_narrow(message.text);
    (void)trace_engine_write(g_engine.handle(), 0, 0, message.level, narrow != nullptr ? narrow : "", 0, 0, nullptr);
    trace_free(narrow);
}

void write(const messages::Text& message, const CfChar* text) noexcept
{
    if (!enabled(message.level)) return;
    Record record;
    add_name(record, text);
    record.write(g_engine, message.level, message.text);
}

void write(const messages::Argument& message, CFSTR argument) noexcept
{
    if (!enabled(message.level)) return;
    // The component's own copy of the caller's handle, released after the conversion.
    CFSTR copy = CfCopyString(argument);
    Record record;
    add_name(record, copy);
    (void)CfDestroyString(copy);
    record.write(g_engine, message.level, message.text);
}

void write(const messages::Code& message, int32_t code) noexcept
{
    if (!enabled(message.level)) return;
    Record record;
    record.add_int32(code);
    record.write(g_engine, message.level, message.text);
}

void write(const messages::Exception& message, const std::exception& error) noexcept
{
    if (!enabled(message.level)) return;
    Record record;
    // Already 8-bit text, so it skips the conversion that add_name does.
    record.add_text(error.what());
    record.write(g_engine, message.level, message.text);
}

}  // namespace VizAru::trace

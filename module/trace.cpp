#include "module/trace.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cf/cf_core.h"
#include "cf/cf_trace.h"

namespace VizAru::trace {
namespace {

// Before load and after unload the level word is this zero, so every level test fails.
volatile uint32_t g_zero_word = 0;
void* g_engine = nullptr;
volatile uint32_t* g_level_word = &g_zero_word;

constexpr uint8_t kSlots = 9;

// Only the low three bits of the level word count.
bool enabled(uint32_t level) noexcept
{
    return (*g_level_word & 7u) >= level;
}

class Record {
public:
    explicit Record(const char* text) noexcept : text_(text) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() { clear(); }

    void add(int32_t type, const void* value) noexcept
    {
        if (count_ >= kSlots) return;  // further parameters are dropped
        (void)trace_param_init(&slots_[count_], type, value);
        ++count_;
    }
    void write(uint32_t level) noexcept
    {
        (void)trace_engine_write(g_engine, 0, 0, level, text_, value_, count_, count_ != 0 ? slots_ : nullptr);
        clear();
    }

private:
    void clear() noexcept
    {
        if (count_ != 0) (void)trace_param_clear(slots_, count_);
        count_ = 0;
    }
    const char* text_;
    TraceParam slots_[kSlots]{};
    uint8_t count_ = 0;
    uint64_t value_ = 0;
};

// Name text → UTF-8 through the core library; any failure gives the empty text.
void add_name(Record& record, const CfChar* name) noexcept
{
    static const CfChar kEmpty[1] = {0};
    char* buffer = nullptr;
    CFSTR temporary = nullptr;
    if (CF_SUCCEEDED(CfCreateCFSTRfromWCHAR(name != nullptr ? name : kEmpty, -1, &temporary))) {
        uint32_t size = 0;
        if (CF_SUCCEEDED(CfCreateUTF8fromCFSTR(temporary, -1, nullptr, &size)) && size > 0) {
            buffer = static_cast<char*>(std::malloc(size));
            if (buffer != nullptr && CF_FAILED(CfCreateUTF8fromCFSTR(temporary, -1, buffer, &size))) {
                std::free(buffer);
                buffer = nullptr;
            }
        }
    }
    (void)CfDestroyString(temporary);
    record.add(TRACE_PARAM_TEXT, buffer != nullptr ? buffer : "");
    std::free(buffer);
}

}  // namespace

void create_engine() noexcept
{
    volatile uint32_t* word = &g_zero_word;
    (void)trace_engine_create("Core", "UserProfileComponent", 0, 0, true, &g_engine, &word);
    g_level_word = word != nullptr ? word : &g_zero_word;
}

void destroy_engine() noexcept
{
    g_level_word = &g_zero_word;
    if (g_engine != nullptr) (void)trace_engine_destroy(g_engine);
    g_engine = nullptr;
}

void write(const messages::None& message) noexcept
{
    if (!enabled(message.level)) return;
    char* narrow = trace_string_wide_to_narrow(message.text);
    (void)trace_engine_write(g_engine, 0, 0, message.level, narrow != nullptr ? narrow : "", 0, 0, nullptr);
    trace_free(narrow);
}

void write(const messages::Text& message, const CfChar* text) noexcept
{
    if (!enabled(message.level)) return;
    Record record(message.text);
    add_name(record, text);
    record.write(message.level);
}

void write(const messages::Argument& message, CFSTR argument) noexcept
{
    if (!enabled(message.level)) return;
    // The component's own copy of the caller's handle, released after the conversion.
    CFSTR copy = CfCopyString(argument);
    Record record(message.text);
    add_name(record, copy);
    (void)CfDestroyString(copy);
    record.write(message.level);
}

void write(const messages::Code& message, int32_t code) noexcept
{
    if (!enabled(message.level)) return;
    Record record(message.text);
    record.add(TRACE_PARAM_INT32, &code);
    record.write(message.level);
}

void write(const messages::Exception& message, const std::exception& error) noexcept
{
    if (!enabled(message.level)) return;
    Record record(message.text);
    const char* description = error.what();
    record.add(TRACE_PARAM_TEXT, description != nullptr ? description : "");
    record.write(message.level);
}

}  // namespace VizAru::trace

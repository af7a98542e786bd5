#include "tools/upctl/quiet_trace.h"

#include "cf/cf_trace.h"

namespace upctl {
namespace {

// The library hands its level word only to an engine's owner; the tool's own engine writes
// nothing and exists to read the word back.
struct LevelReader {
    void* engine = nullptr;
    volatile uint32_t* word = nullptr;
    LevelReader() noexcept { (void)trace_engine_create("Core", "upctl", 0, 0, true, &engine, &word); }
    ~LevelReader() { (void)trace_engine_destroy(engine); }
    LevelReader(const LevelReader&) = delete;
    LevelReader& operator=(const LevelReader&) = delete;
};

}  // namespace

QuietTrace::QuietTrace() noexcept
{
    static const LevelReader reader;
    saved_ = reader.word != nullptr ? *reader.word : 2;
    trace_set_level(0);
}

QuietTrace::~QuietTrace()
{
    trace_set_level(saved_);
}

}  // namespace upctl

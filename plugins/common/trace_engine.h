// A plug-in's own trace engine, made at module load and taken down at unload. Each module holds
// one as a constant-initialised global, so that it is usable (and silent) before the module's
// other globals are made and after they are gone.
#ifndef USERPROFILE_COMMON_TRACE_ENGINE_H
#define USERPROFILE_COMMON_TRACE_ENGINE_H

#include <cstdint>
#include <initializer_list>

namespace profile_source {

class TraceEngine {
public:
    constexpr TraceEngine() noexcept = default;
    TraceEngine(const TraceEngine&) = delete;
    TraceEngine& operator=(const TraceEngine&) = delete;

    void create(const char* category, const char* component) noexcept;
    void destroy() noexcept;

    // Writes `format` at `level` with up to four text parameters (%1 to %4), null ones as empty
    // text; nothing while the engine's level is below `level`.
    void write(uint32_t level, const char* format, std::initializer_list<const char*> texts) noexcept;

private:
    // Before load and after unload the level word is this zero, so nothing is written.
    volatile uint32_t zero_word_ = 0;
    void* engine_ = nullptr;
    volatile uint32_t* level_word_ = &zero_word_;
};

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_TRACE_ENGINE_H

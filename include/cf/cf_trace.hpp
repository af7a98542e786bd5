// C++ over the trace library's C interface (cf_trace.h), header-only, so that the component, the
// plug-ins and the foundation library each hold their engine and build their messages alike.
#ifndef CF_TRACE_HPP
#define CF_TRACE_HPP

#include <cstdint>
#include <utility>

#include "cf_trace.h"

namespace cf::trace {

// One engine of the trace library, owned by the module that creates it. Constant-initialised, so
// that a module can hold it as a global that is usable (and silent) before the module's other
// globals are made and after they are gone: until create and after destroy its level word is a
// zero of its own.
class Engine {
public:
    constexpr Engine() noexcept = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Without an engine (the library refused) messages are not written.
    void create(const char* category, const char* component) noexcept
    {
        volatile std::uint32_t* word = &zero_word_;
        (void)trace_engine_create(category, component, 0, 0, true, &engine_, &word);
        level_word_ = word != nullptr ? word : &zero_word_;
    }
    void destroy() noexcept
    {
        level_word_ = &zero_word_;
        if (void* engine = std::exchange(engine_, nullptr); engine != nullptr) (void)trace_engine_destroy(engine);
    }

    // Whether messages of `level` are written now; read without a lock, as the level word is.
    bool enabled(std::uint32_t level) const noexcept { return (*level_word_ & 7u) >= level; }
    void* handle() const noexcept { return engine_; }

private:
    volatile std::uint32_t zero_word_ = 0;
    void* engine_ = nullptr;
    volatile std::uint32_t* level_word_ = &zero_word_;
};

// The parameter slots of one message (at most Slots; the library takes nine), cleared however
// the message ends.
template <std::uint8_t Slots>
class Params {
public:
    static_assert(Slots >= 1 && Slots <= 9, "the trace library takes one to nine parameters");
    Params() noexcept = default;
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
    ~Params() { clear(); }

    // Takes the next slot: false when none is left (the parameter is dropped) or when the
    // library could not take the value (the slot stays, empty).
    bool add(std::int32_t type, const void* value) noexcept
    {
        if (count_ == Slots) return false;
        return CF_SUCCEEDED(trace_param_init(&slots_[count_++], type, value));
    }
    bool add_text(const char* text) noexcept { return add(TRACE_PARAM_TEXT, text != nullptr ? text : ""); }
    bool add_int32(std::int32_t value) noexcept { return add(TRACE_PARAM_INT32, &value); }

    std::uint8_t count() const noexcept { return count_; }

    // Writes `text` at `level` with the parameters taken so far, then clears them.
    void write(const Engine& engine, std::uint32_t level, const char* text) noexcept
    {
        (void)trace_engine_write(engine.handle(), 0, 0, level, text, 0, count_, count_ != 0 ? slots_ : nullptr);
        clear();
    }
    void clear() noexcept
    {
        if (count_ != 0) (void)trace_param_clear(slots_, count_);
        count_ = 0;
    }

private:
    TraceParam slots_[Slots]{};
    std::uint8_t count_ = 0;
};

}  // namespace cf::trace

#endif  // CF_TRACE_HPP

// ExceptionStage: which message an operation reports a standard exception with, when the
// message depends on the step that was running (Initialize's creation of its data source, its
// load). A step runs with its message through `during`.
#ifndef USERPROFILE_EXCEPTION_STAGE_H
#define USERPROFILE_EXCEPTION_STAGE_H

#include <type_traits>
#include <utility>

#include "module/messages.h"

namespace VizAru {

class ExceptionStage {
public:
    explicit ExceptionStage(const messages::Exception& first) noexcept : current_(&first) {}
    ExceptionStage(const ExceptionStage&) = delete;
    ExceptionStage& operator=(const ExceptionStage&) = delete;

    // Read by the converter once the exception has left the operation, so by reference.
    const messages::Exception* const& current() const noexcept { return current_; }

    // Runs `step` with `message` as the stage and gives the stage before it back when the step
    // returns. An exception leaving the step leaves `message` set: the converter catches only
    // after the step has unwound, and must still report the step the exception came from. A
    // destructor could not tell the two ways out apart: with a C++ runtime of its own in each
    // Windows module, an exception thrown in a plug-in's module is not among our module's
    // std::uncaught_exceptions().
    template <class Step>
    decltype(auto) during(const messages::Exception& message, Step&& step)
    {
        const messages::Exception* const previous = std::exchange(current_, &message);
        if constexpr (std::is_void_v<std::invoke_result_t<Step>>) {
            std::forward<Step>(step)();
            current_ = previous;
        } else {
            auto result = std::forward<Step>(step)();
            current_ = previous;
            return result;
        }
    }

private:
    const messages::Exception* current_;
};

}  // namespace VizAru

#endif  // USERPROFILE_EXCEPTION_STAGE_H

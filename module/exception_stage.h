// ExceptionStage: which message an operation reports a standard exception with, when the
// message depends on the step that was running (Initialize's creation of its data source, its
// load). A step sets its message for as long as it runs through a Scope.
#ifndef USERPROFILE_EXCEPTION_STAGE_H
#define USERPROFILE_EXCEPTION_STAGE_H

#include <exception>

#include "module/messages.h"

namespace VizAru {

class ExceptionStage {
public:
    explicit ExceptionStage(const messages::Exception& first) noexcept : current_(&first) {}
    ExceptionStage(const ExceptionStage&) = delete;
    ExceptionStage& operator=(const ExceptionStage&) = delete;

    // Read by the converter once the exception has left the operation, so by reference.
    const messages::Exception* const& current() const noexcept { return current_; }

    // A step's message from here to the end of the scope. A scope that an exception leaves keeps
    // its message: the converter catches only after the scopes have unwound, and must still
    // report the step in which the exception was thrown.
    class Scope {
    public:
        Scope(ExceptionStage& stage, const messages::Exception& message) noexcept
            : stage_(stage), previous_(stage.current_), exceptions_(std::uncaught_exceptions())
        {
            stage.current_ = &message;
        }
        ~Scope()
        {
            if (std::uncaught_exceptions() == exceptions_) stage_.current_ = previous_;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ExceptionStage& stage_;
        const messages::Exception* previous_;
        int exceptions_;  // in flight when the step began: more at its end means one leaves it
    };

private:
    const messages::Exception* current_;
};

}  // namespace VizAru

#endif  // USERPROFILE_EXCEPTION_STAGE_H

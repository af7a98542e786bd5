#include "output.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace cf::trace {
namespace {

class TraceOutput {
public:
    TraceOutput() = default;
    TraceOutput(const TraceOutput&) = delete;
    TraceOutput& operator=(const TraceOutput&) = delete;
    ~TraceOutput() { platform::close_file(file_); }

    void release()
    {
        const std::lock_guard lock(mutex_);
        platform::close_file(file_);
        file_ = nullptr;
        name_.clear();
    }

    void write(std::string_view line)
    {
        const std::lock_guard lock(mutex_);
        const char* name = std::getenv("CF_TRACE_FILE");
        if (select(name != nullptr ? name : "") && platform::append(file_, line.data(), line.size())) return;
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    // Makes file_ the file of `name`; false when the line has to go to standard error. A name
    // that could not be opened is not retried until the variable changes.
    bool select(std::string_view name)
    {
        if (name == name_) return file_ != nullptr;
        platform::close_file(file_);
        file_ = nullptr;
        name_.clear();
        if (name.empty()) return false;
        name_.assign(name);
        platform::Outcome<platform::file_handle> opened = platform::open_append_owner_only(name_);
        file_ = opened.value;
        const std::string_view why = opened.reason.text();
        if (file_ == nullptr && why.substr(0, name_.size()) == name_) {
            // A file refused for safety (a link, another user's, writable by others, a FIFO) is
            // named once, so that whoever set the variable learns why the lines are here.
            std::fprintf(stderr, "CF_TRACE_FILE is not used, trace lines go to standard error: %.*s\n",
                         static_cast<int>(why.size()), why.data());
        }
        return file_ != nullptr;
    }

    std::mutex mutex_;
    std::string name_;
    platform::file_handle file_ = nullptr;
};

// Made when this library loads, which is before any library that calls it, and taken down after
// them, so that load and unload code elsewhere can still trace.
TraceOutput output;

}  // namespace

void write_line(std::string_view line)
{
    output.write(line);
}

void release_file()
{
    output.release();
}

}  // namespace cf::trace

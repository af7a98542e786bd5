#include "tools/upctl/trace_capture.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "cf/cf_trace.h"
#include "platform/platform.h"

namespace upctl {
namespace {

class Capture {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture()
    {
        if (folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void start()
    {
        std::error_code error;
        const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
        if (error) return;
        sweep(temp);
        // Made private from the start, under a name no folder had: no moment in which another
        // user could enter it or plant a file in it. The process id tells a later run whether
        // this one still runs.
        std::string folder =
            (temp / ("upctl-" + std::to_string(cf::platform::current_process_id()) + "-XXXXXX")).string();
        if (!cf::platform::make_private_folder(folder)) return;
        folder_ = folder;
        file_ = (folder_ / "trace.log").string();
        cf::platform::remove_when_ended(file_, folder_.string());
        cf::platform::set_environment("CF_TRACE_FILE", file_.c_str());
        trace_set_level(2);
    }

    std::string reason()
    {
        read_new_lines();
        std::string latest = own_.empty() ? component_ : own_;
        own_.clear();
        component_.clear();
        return latest;
    }

    // A library's warning goes to standard error as it is, once; it is no failure's reason.
    void pass_on_warnings()
    {
        read_new_lines();
        for (const std::string& warning : warnings_) {
            std::fputs(warning.c_str(), stderr);
            std::fputc('\n', stderr);
        }
        std::fflush(stderr);
        warnings_.clear();
    }

private:
    // A run that was killed, or (Windows: the plug-ins' trace engines keep the file open until
    // the process ends) one whose open file could not be removed, leaves its folder behind; a
    // later run takes away those of runs that no longer run, and those that ended long ago.
    // Others' folders are not this user's to remove.
    static void sweep(const std::filesystem::path& temp)
    {
        std::error_code error;
        const auto now = std::filesystem::file_time_type::clock::now();
        for (std::filesystem::directory_iterator entry(temp, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            const std::optional<unsigned long> run = run_of(name);
            if (!run || !cf::platform::owned_by_user(entry->path().string())) continue;
            std::error_code ignored;
            const bool ended = *run != 0 && *run != cf::platform::current_process_id() && !cf::platform::process_running(*run);
            const auto written = std::filesystem::last_write_time(entry->path() / "trace.log", ignored);
            if (ended || (!ignored && now - written > std::chrono::hours(24)))
                std::filesystem::remove_all(entry->path(), ignored);
        }
    }

    // For a folder name of a run's capture, the process id of the run ("upctl-<id>-<six
    // letters or digits>"), or 0 for one of the older form ("upctl-<digits>"); nothing otherwise.
    static std::optional<unsigned long> run_of(const std::string& name)
    {
        constexpr std::string_view prefix = "upctl-";
        if (name.rfind(prefix, 0) != 0) return std::nullopt;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dash = rest.find('-');
        const std::string_view id = rest.substr(0, dash);
        if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        if (dash == std::string_view::npos) return 0;
        const std::string_view unique = rest.substr(dash + 1);
        if (unique.size() != 6 || !std::all_of(unique.begin(), unique.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            }))
            return std::nullopt;
        unsigned long value = 0;
        const auto parsed = std::from_chars(id.data(), id.data() + id.size(), value);
        if (parsed.ec != std::errc() || value == 0) return std::nullopt;
        return value;
    }

    void read_new_lines()
    {
        if (file_.empty()) return;
        std::ifstream in(file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_), std::ios::beg);
        for (std::string line; std::getline(in, line);) {
            read_ += line.size() + 1;
            // <time>\t<thread>\t<category>/<component>\t<level>\t<message>
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; fields.size() < 4 && std::getline(split, field, '\t');) fields.push_back(field);
            std::string message;
            std::getline(split, message);
            if (fields.size() < 4 || fields[3] != "2" || message.empty()) continue;
            if (message.rfind(kWarning, 0) == 0) warnings_.push_back(std::move(message));
            else (fields[2] == "Core/UserProfileComponent" ? component_ : own_) = std::move(message);
        }
    }

    static constexpr std::string_view kWarning = "warning: ";

    std::filesystem::path folder_;
    std::string file_;
    std::size_t read_ = 0;
    std::string own_, component_;  // the latest reasons not yet asked for
    std::vector<std::string> warnings_;
};

Capture& capture()
{
    static Capture one;
    return one;
}

}  // namespace

void capture_failure_reasons()
{
    capture().start();
}

std::string captured_reason()
{
    return capture().reason();
}

void pass_on_captured_warnings()
{
    capture().pass_on_warnings();
}

}  // namespace upctl

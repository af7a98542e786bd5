#include "tools/upctl/trace_capture.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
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
        std::string own, component;
        read_lines(read_, [&](const std::string& source, const std::string& message) {
            if (!is_notice(source, message)) (source == "Core/UserProfileComponent" ? component : own) = message;
        });
        return own.empty() ? component : own;
    }

    void notices()
    {
        // A shell or watch has two instances of its data source (the component's and the one its
        // listings read through), and each says what it noticed: the same news, told once.
        std::set<std::string> told;
        read_lines(notices_read_, [&](const std::string& source, const std::string& message) {
            if (!is_notice(source, message)) return;
            const std::size_t operation_end = message.find(", ");
            if (!told.insert(operation_end == std::string::npos ? message : message.substr(operation_end)).second) return;
            std::fprintf(stderr, "%s\n", message.c_str());
        });
    }

private:
    // A plug-in's warning, a data source's news, and a line of the plug-in registry that the
    // foundation library passed over ("registry file F, line N skipped: why"), which would
    // otherwise go unseen.
    static bool is_notice(const std::string& source, const std::string& message)
    {
        if (message.rfind("warning: ", 0) == 0 || message.find(": notice: ") != std::string::npos) return true;
        return source == "Core/Foundation" && message.find(", line ") != std::string::npos &&
               message.find(" skipped: ") != std::string::npos;
    }

    // Calls `take(source, message)` for each whole level-2 line after `read`, which moves past them.
    template <typename Take>
    void read_lines(std::size_t& read, Take&& take) const
    {
        if (file_.empty()) return;
        std::ifstream in(file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read), std::ios::beg);
        for (std::string line; std::getline(in, line) && !in.eof();) {
            read += line.size() + 1;
            // <time>\t<thread>\t<category>/<component>\t<level>\t<message>
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; fields.size() < 4 && std::getline(split, field, '\t');) fields.push_back(field);
            std::string message;
            std::getline(split, message);
            if (fields.size() < 4 || fields[3] != "2" || message.empty()) continue;
            take(fields[2], message);
        }
    }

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

    std::filesystem::path folder_;
    std::string file_;
    std::size_t read_ = 0;
    std::size_t notices_read_ = 0;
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

void report_notices()
{
    capture().notices();
}

}  // namespace upctl

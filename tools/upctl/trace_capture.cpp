#include "tools/upctl/trace_capture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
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
        std::random_device random;
        // A folder that is made here and no one else's: a name that exists already is passed over.
        for (int attempt = 0; attempt < 8 && folder_.empty(); ++attempt) {
            const std::filesystem::path folder = temp / ("upctl-" + std::to_string(random()) + std::to_string(random()));
            if (!std::filesystem::create_directory(folder, error) || error) continue;
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
            folder_ = folder;
        }
        if (folder_.empty()) return;
        file_ = (folder_ / "trace.log").string();
        cf::platform::set_environment("CF_TRACE_FILE", file_.c_str());
        trace_set_level(2);
    }

    std::string reason()
    {
        if (file_.empty()) return {};
        std::ifstream in(file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_), std::ios::beg);
        std::string own, component;
        for (std::string line; std::getline(in, line);) {
            read_ += line.size() + 1;
            // <time>\t<thread>\t<category>/<component>\t<level>\t<message>
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; fields.size() < 4 && std::getline(split, field, '\t');) fields.push_back(field);
            std::string message;
            std::getline(split, message);
            if (fields.size() < 4 || fields[3] != "2" || message.empty()) continue;
            (fields[2] == "Core/UserProfileComponent" ? component : own) = message;
        }
        return own.empty() ? component : own;
    }

private:
    // Where an open file cannot be removed (Windows: the plug-ins' trace engines keep the file
    // open until the process ends), a run's folder outlives it; a later run takes away the
    // folders of runs that ended long ago. Others' folders are not this user's to remove.
    static void sweep(const std::filesystem::path& temp)
    {
        std::error_code error;
        const auto now = std::filesystem::file_time_type::clock::now();
        for (std::filesystem::directory_iterator entry(temp, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.rfind("upctl-", 0) != 0 || name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
            std::error_code ignored;
            const auto written = std::filesystem::last_write_time(entry->path() / "trace.log", ignored);
            if (!ignored && now - written > std::chrono::hours(24)) std::filesystem::remove_all(entry->path(), ignored);
        }
    }

    std::filesystem::path folder_;
    std::string file_;
    std::size_t read_ = 0;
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

}  // namespace upctl

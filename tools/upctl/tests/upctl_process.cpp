#include "tools/upctl/tests/upctl_process.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "platform/platform.h"

namespace upctl_test {
namespace {

// Every run chooses its data source with --db and shows its trace lines on standard error,
// whatever the environment of the test program says.
class PlainEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        for (const char* name : {"CF_PLUGIN_USERPROFILESOURCE", "CF_PLUGIN_REGISTRY", "CF_TRACE_FILE", "CF_TRACE_LEVEL"})
            cf::platform::set_environment(name, nullptr);
    }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PlainEnvironment);

std::string command_line(const Args& args, const std::string& program = UPCTL_PROGRAM)
{
    std::string line = shell_quoted(program);
    for (const std::string& arg : args) line += ' ' + shell_quoted(arg);
    return line;
}

// The shell writes the exit status to a file, so that no platform's status encoding is needed.
std::string with_outputs(const std::string& command, const std::string& in, const std::string& out,
                         const std::string& err, const std::string& status)
{
    return command + (in.empty() ? "" : " <" + shell_quoted(in)) + " >" + shell_quoted(out) + " 2>" +
           shell_quoted(err) + "; echo $? >" + shell_quoted(status);
}

int status_in(const std::string& path)
{
    const std::string text = read_file(path);
    return text.empty() ? -1 : std::stoi(text);
}

}  // namespace

TempFolder::TempFolder()
{
    static std::atomic<unsigned> serial{0};
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("upctl-test-" + std::to_string(random()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string shell_quoted(const std::string& word)
{
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

Finished run_upctl(const Args& args, const std::string& input)
{
    const TempFolder io;
    const std::string in = io.file("in"), out = io.file("out"), err = io.file("err"), status = io.file("status");
    write_file(in, input);
    (void)std::system(with_outputs(command_line(args), in, out, err, status).c_str());
    return {status_in(status), read_file(out), read_file(err)};
}

Finished run_upctl_as(const Start& start, const Args& args, const std::string& input)
{
    const TempFolder io;
    const std::string in = io.file("in"), out = io.file("out"), err = io.file("err"), status = io.file("status");
    write_file(in, input);
    std::string prefix;
    if (!start.folder.empty()) prefix += "cd " + shell_quoted(start.folder) + " && ";
    if (!start.path_first.empty()) prefix += "PATH=" + shell_quoted(start.path_first) + ":\"$PATH\" ";
    if (!start.environment.empty()) prefix += start.environment + " ";
    const std::string to = start.stdout_to.empty() ? out : start.stdout_to;
    (void)std::system(("{ " + prefix + with_outputs(command_line(args, start.program), in, to, err, status) + "; }").c_str());
    return {status_in(status), read_file(out), read_file(err)};
}

RunningShell::RunningShell(const Args& global_args, const std::string& output_folder, const std::string& name)
    : out_(output_folder + "/" + name + ".out"), err_(output_folder + "/" + name + ".err"),
      status_(output_folder + "/" + name + ".status")
{
    Args args = global_args;
    args.push_back("shell");
    const std::string command = "{ " + with_outputs(command_line(args), {}, out_, err_, status_) + "; }";
    pipe_ = ::popen(command.c_str(), "w");
}

RunningShell::~RunningShell()
{
    if (pipe_ != nullptr) (void)finish();
}

void RunningShell::send(const std::string& lines)
{
    if (pipe_ == nullptr) return;
    std::fputs(lines.c_str(), pipe_);
    std::fflush(pipe_);
}

::testing::AssertionResult RunningShell::prints(const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // The status is read first: a shell that has ended has written all it ever will.
        const bool ended = std::filesystem::exists(status_);
        if (read_file(out_).find(text) != std::string::npos) return ::testing::AssertionSuccess();
        if (ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "the shell never printed \"" << text << "\"; it printed \""
                                         << read_file(out_) << "\" and on standard error \"" << read_file(err_)
                                         << "\"";
}

Finished RunningShell::finish()
{
    if (pipe_ != nullptr) (void)::pclose(pipe_);
    pipe_ = nullptr;
    return {status_in(status_), read_file(out_), read_file(err_)};
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> message_lines(const std::string& err)
{
    std::vector<std::string> lines;
    for (std::string& line : lines_of(err))
        if (line.find('\t') == std::string::npos) lines.push_back(std::move(line));
    return lines;
}

::testing::AssertionResult succeeds(const Finished& run)
{
    if (run.status == 0 && message_lines(run.err).empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit status " << run.status << ", standard error:\n" << run.err;
}

::testing::AssertionResult fails_with(const Finished& run, int status, const std::string& line)
{
    const std::vector<std::string> messages = message_lines(run.err);
    if (run.status == status && messages == std::vector<std::string>{line}) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected exit status " << status << " and the one line \"" << line
                                         << "\"; got exit status " << run.status << " and standard error:\n"
                                         << run.err;
}

::testing::AssertionResult fails_starting_with(const Finished& run, int status, const std::string& start)
{
    const std::vector<std::string> messages = message_lines(run.err);
    if (run.status == status && messages.size() == 1 && messages[0].rfind(start, 0) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected exit status " << status << " and one line starting \"" << start
                                         << "\"; got exit status " << run.status << " and standard error:\n"
                                         << run.err;
}

::testing::AssertionResult prints_lines(const Finished& run, const std::vector<std::string>& lines)
{
    if (lines_of(run.out) == lines) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "expected the lines:\n";
    for (const std::string& line : lines) failure << "  [" << line << "]\n";
    return failure << "got:\n" << run.out << "(exit status " << run.status << ", standard error: " << run.err << ")";
}

nlohmann::json exported_users(const std::string& db, const std::string& context)
{
    const Finished run = run_upctl({"--db", db, "--context", context, "export", "--json"});
    EXPECT_TRUE(succeeds(run));
    const nlohmann::json exported = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(exported.is_discarded()) << run.out;
    if (exported.is_discarded() || !exported.contains("users")) return {};
    EXPECT_EQ(exported.value("context", ""), context);
    return exported["users"];
}

}  // namespace upctl_test

// upctl as the tests run it: a separate process of the built program, its output captured,
// against database files in a temporary folder of each test. Commands go through a POSIX shell;
// on Windows the program is started directly, its standard handles on files and a pipe.
#ifndef UPCTL_TESTS_UPCTL_PROCESS_H
#define UPCTL_TESTS_UPCTL_PROCESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace upctl_test {

using Args = std::vector<std::string>;

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// A folder of its own for one test, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string shell_quoted(const std::string& word);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Runs `upctl args...` to its end, with `input` on standard input.
Finished run_upctl(const Args& args, const std::string& input = {});

// How a program is started: the word of the command line that names it, the working folder
// and a folder put first on PATH (each empty: as the test program has them).
struct Start {
    std::string program = UPCTL_PROGRAM;
    std::string folder;
    std::string path_first;
    std::string stdout_to;  // a file that standard output goes to, instead of being captured
    std::string environment;  // NAME=VALUE words (shell-quoted) put before the program
    int time_limit_seconds = 0;  // > 0: the program is ended (status 124) past this long
};
Finished run_upctl_as(const Start& start, const Args& args, const std::string& input = {});

// A shell that keeps running while the test writes its lines one by one; its output goes to
// files, so that the test can wait for an answer before it goes on.
class RunningShell {
public:
    RunningShell(const Args& global_args, const std::string& output_folder, const std::string& name);
    ~RunningShell();
    RunningShell(const RunningShell&) = delete;
    RunningShell& operator=(const RunningShell&) = delete;

    void send(const std::string& lines);
    // Waits until standard output holds `text` (a generous deadline stops a hung shell).
    ::testing::AssertionResult prints(const std::string& text);
    // Closes standard input and waits for the end.
    Finished finish();

private:
    bool ended() const;

    std::FILE* pipe_ = nullptr;
    std::string out_, err_, status_;
    void* process_ = nullptr;  // Windows: the program's process handle
};

// upctl with pipes on standard input and output, its standard error in a file, so that the test
// decides when the output is read: a writer blocks once the pipe is full, inside its document.
// On Windows it runs with a console of its own, so that a console control event reaches it.
class Piped {
public:
    Piped(const Args& args, const std::string& err_file);
    ~Piped();
    Piped(const Piped&) = delete;
    Piped& operator=(const Piped&) = delete;

    bool started() const noexcept { return started_; }
    void send(const std::string& text);
    // POSIX: the signal `number`; Windows: Ctrl+C on the program's own console, whatever the
    // number (Wine delivers no Ctrl+Break sent so; the program ends with 130 on Ctrl+C).
    void signal(int number);
    // Reads until `text` has come, the output ended or `wait_ms` passed without output (a
    // generous default stops a hung process); what was read is kept in `out`.
    bool read_until(const std::string& text, int wait_ms = 60000);
    // Closes standard input, reads to the end of the output and waits for the process: POSIX the
    // wait status, Windows the exit code.
    int finish();
    // Whether finish() said that the process was ended by the signal `number` (Windows: by the
    // event that signal() sends).
    static bool ended_by(int status, int number);

    std::string out;

private:
    bool read_some();
    bool readable(int wait_ms);

    bool started_ = false;
    long long pid_ = -1;
    void* process_ = nullptr;  // Windows: the process handle
    std::intptr_t in_ = -1;    // a descriptor (POSIX) or a handle (Windows)
    std::intptr_t out_ = -1;
    bool waited_ = false;
};


// Lines of standard error that are not trace lines (trace lines are tab-separated records).
std::vector<std::string> message_lines(const std::string& err);
std::vector<std::string> lines_of(const std::string& text);

// The commits that a watch (`watch --json`, run with `on_store` adding the store's options)
// prints, each once and in order: 30 quick sets of one user, a value set away and back (two
// commits), and three shells committing 40 times each at once.
void check_a_watch_prints_every_commit_once(const std::function<Args(Args)>& on_store, const std::string& err_file);

::testing::AssertionResult succeeds(const Finished& run);
// The exit status and the one message line on standard error.
::testing::AssertionResult fails_with(const Finished& run, int status, const std::string& line);
::testing::AssertionResult fails_starting_with(const Finished& run, int status, const std::string& start);
::testing::AssertionResult prints_lines(const Finished& run, const std::vector<std::string>& lines);

// A test against one database file in a folder of its own, which upctl() names with --db;
// `file` is a place for an exchange file beside it.
class DatabaseTest : public ::testing::Test {
protected:
    Finished upctl(Args args, const std::string& input = {}) const;

    TempFolder folder;
    std::string db = folder.file("profiles.db");
    std::string file = folder.file("backup.json");
};

// JSON as upctl writes it made strict: each escape of a lone surrogate (digits: its four hex
// digits), which a strict parser refuses, becomes the JSON text `lone` gives for it.
std::string strict_json(const std::string& text, const std::function<std::string(const std::string& digits)>& lone);
// `export --json` of one context: the parsed "users" member.
// JSON as upctl writes it, parsed: its escapes of lone surrogates (which a strict parser refuses,
// and which upctl writes to keep such units exactly) are read as U+FFFD. Discarded when it is
// no JSON.
nlohmann::json parse_exported(const std::string& text);
nlohmann::json exported_users(const std::string& db, const std::string& context = "Default");

}  // namespace upctl_test

#endif  // UPCTL_TESTS_UPCTL_PROCESS_H

// upctl serve as the tests run it: a process of the built program that keeps serving while a
// test talks to it over HTTP, its output in files of the test's folder.
#ifndef UPCTL_TESTS_SERVE_PROCESS_H
#define UPCTL_TESTS_SERVE_PROCESS_H

#include <gtest/gtest.h>

#include <string>

#include "tools/upctl/tests/upctl_process.h"

namespace upctl_test {

class RunningServer {
public:
    // Starts `upctl args... serve serve_args...`; waits for the printed address.
    RunningServer(const Args& args, const Args& serve_args, const std::string& folder);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // Whether the server printed its address; the failure says what it printed instead.
    ::testing::AssertionResult started() const;
    // Ends the server (a termination request) and answers what it printed.
    Finished stop();
    // Waits for the end of a server that ends by itself.
    Finished finished();

    int port() const noexcept { return port_; }
    const std::string& token() const noexcept { return token_; }
    const std::string& url() const noexcept { return url_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::string out_, err_;
    std::string url_, token_;
    int port_ = 0;
    long process_ = -1;
    void* handle_ = nullptr;  // Windows: the process handle
    int status_ = -1;
};

}  // namespace upctl_test

#endif  // UPCTL_TESTS_SERVE_PROCESS_H

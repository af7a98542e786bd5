/*
 * Remembers the current step for fail to print before it aborts; set_step keeps only the pointer,
 * so the operation's text must outlive the step.
 */
#include "fuzz/support/expect.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {
const char* g_operation = "setup";
int g_position = 0;
}  // namespace

void fail(const std::string& finding) noexcept
{
    std::fprintf(stderr, "\n== fuzz finding at step %d (%s):\n   %s\n\n", g_position, g_operation, finding.c_str());
    std::fflush(stderr);
    std::abort();
}

void set_step(const char* operation, int position) noexcept
{
    g_operation = operation;
    g_position = position;
}

}  // namespace fuzz

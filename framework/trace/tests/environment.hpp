// Setting the process environment from a test: the library reads CF_TRACE_FILE at every write.
// The C library spells this differently on the two platforms and platform.h has no primitive
// for it yet.
#ifndef CF_TRACE_TESTS_ENVIRONMENT_HPP
#define CF_TRACE_TESTS_ENVIRONMENT_HPP

#include <cstdlib>

namespace cf::trace::test {

// A null value removes the variable.
inline void set_environment(const char* name, const char* value)
{
#ifdef _WIN32
    (void)_putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        (void)setenv(name, value, 1);
    else
        (void)unsetenv(name);
#endif
}

}  // namespace cf::trace::test

#endif  // CF_TRACE_TESTS_ENVIRONMENT_HPP

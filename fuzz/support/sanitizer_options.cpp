// Sanitizer defaults of the fuzz programs, so that they run as built without any variable.
// The fuzz build links the shared AddressSanitizer runtime into every library (they are linked
// with --no-undefined), and libFuzzer's own dependencies then come before it in the program's
// library list: harmless, since the runtime is loaded before any library that uses it.
#include "cf/cf_types.h"

// Exported, since the runtime looks them up in the program (symbols are hidden by default).
extern "C" CF_DLL_EXPORT const char* __asan_default_options()
{
    return "verify_asan_link_order=0:detect_leaks=1:allocator_may_return_null=1";
}

extern "C" CF_DLL_EXPORT const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

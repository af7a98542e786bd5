// A program that crashes on purpose when asked to, so that the suite shows a crash is counted as
// a failure: under Wine an attached debugger can end a crashed program with status 0.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "crash") == 0) {
        std::puts("writing through a null address");
        std::fflush(stdout);
        // Held in a volatile, the address is unknown to the compiler: the write is a real access
        // violation, not a trap instruction put in its place.
        volatile int* volatile address = nullptr;
        *address = 1;
    }
    std::puts("ran to the end");
    return 0;
}

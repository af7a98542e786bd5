# Windows x64 binaries from Linux with MinGW-w64. The POSIX-threads variant of the compilers,
# since the code uses std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CF_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CF_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${CF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

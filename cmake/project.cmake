# Project-wide helpers: warnings, exports, tests.

if(WIN32)
  # The MinGW runtime is linked in, so the binaries need no runtime DLLs beside them.
  add_link_options(-static)
endif()

# Sanitizer builds (the presets asan, tsan and fuzz): one list of flags per kind, for every
# compile and link of the build, the package test's host project included.
#   address  AddressSanitizer with UndefinedBehaviorSanitizer and leak detection
#   thread   ThreadSanitizer
#   fuzzer   address, instrumented for libFuzzer (clang); the libraries link the shared
#            AddressSanitizer runtime, since they must resolve every symbol at link time
set(CF_SANITIZE "" CACHE STRING "Sanitizer build: address, thread, fuzzer or empty (none)")
set_property(CACHE CF_SANITIZE PROPERTY STRINGS "" address thread fuzzer)
set(cf_address_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
if(CF_SANITIZE STREQUAL "address")
  set(cf_sanitize_compile ${cf_address_flags})
  set(cf_sanitize_link -fsanitize=address,undefined)
elseif(CF_SANITIZE STREQUAL "thread")
  set(cf_sanitize_compile -fsanitize=thread)
  set(cf_sanitize_link -fsanitize=thread)
elseif(CF_SANITIZE STREQUAL "fuzzer")
  set(cf_sanitize_compile -fsanitize=fuzzer-no-link ${cf_address_flags})
  set(cf_sanitize_link -fsanitize=address,undefined -shared-libasan)
elseif(NOT CF_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CF_SANITIZE must be address, thread, fuzzer or empty, not '${CF_SANITIZE}'")
endif()
if(DEFINED cf_sanitize_compile)
  list(JOIN cf_sanitize_compile " " cf_sanitize_compile)
  list(JOIN cf_sanitize_link " " cf_sanitize_link)
  foreach(language C CXX)
    string(APPEND CMAKE_${language}_FLAGS " ${cf_sanitize_compile}")
  endforeach()
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${cf_sanitize_link}")
  endforeach()
  # The address and thread builds exist to run the tests: -O1 with line tables halves their
  # compile time, and the sanitizers' reports still name file and line.
  if(CF_SANITIZE STREQUAL "address" OR CF_SANITIZE STREQUAL "thread")
    foreach(language C CXX)
      string(APPEND CMAKE_${language}_FLAGS_RELWITHDEBINFO " -O1 -g1")
    endforeach()
  endif()
endif()

# Test programs and their support libraries carry line tables only: failures still show file
# and line, and most of the build's compile time goes to debug information otherwise.
function(cf_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

# Built on Linux for Windows: test programs run under Wine, in a prefix of this build's own.
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CF_WINE wine REQUIRED)
  set(CF_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-env.in ${CMAKE_BINARY_DIR}/wine-env @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-env ${CF_WINE})
endif()

# The data sources' libraries: Debian's own on Linux; for the Windows cross build, made from
# Debian's source packages (Debian has neither for MinGW).
if(WIN32 AND CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_data_sources.cmake)
else()
  find_package(SQLite3 QUIET)
  set(CF_HAVE_SQLITE ${SQLite3_FOUND})
endif()

# Warnings as errors for our own code.
function(cf_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Wshadow>)
endfunction()

# Limits a shared library's exports to a version script (ELF); on Windows the
# dllexport markings on the declarations are the whole export table.
function(cf_exports target script)
  if(NOT WIN32)
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${script}" "LINKER:--no-undefined")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()

# A loadable module: no lib prefix, the three entry points only.
function(cf_module target)
  set_target_properties(${target} PROPERTIES PREFIX "")
  cf_exports(${target} ${PROJECT_SOURCE_DIR}/cmake/module.map)
endfunction()

# The fuzz tests run through CTest too.
if(CF_BUILD_TESTS OR CF_BUILD_FUZZERS)
  enable_testing()
endif()

# GoogleTest: the installed package (Debian: libgtest-dev, libgmock-dev). A cross build finds
# none for its target in its sysroot (Debian has no MinGW build of it) and compiles the sources
# that Debian's googletest package ships instead.
if(CF_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    find_package(GTest CONFIG QUIET)
  else()
    find_package(GTest REQUIRED)
  endif()
  if(NOT GTest_FOUND)
    find_path(CF_GOOGLETEST_SOURCE_DIR googletest/include/gtest/gtest.h
      PATHS /usr/src/googletest NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
      DOC "GoogleTest's source tree, for a build that finds no GoogleTest package for its target")
    if(NOT CF_GOOGLETEST_SOURCE_DIR)
      message(FATAL_ERROR "no GoogleTest for this target and no sources to build it from "
        "(Debian: apt-get install googletest, or set CF_GOOGLETEST_SOURCE_DIR)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(${CF_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Newer GoogleTest sources name their targets GTest:: themselves.
    foreach(gtest_target gtest gtest_main gmock)
      if(NOT TARGET GTest::${gtest_target})
        add_library(GTest::${gtest_target} ALIAS ${gtest_target})
      endif()
    endforeach()
  endif()
  include(GoogleTest)
endif()

# The PostgreSQL tests' private server (plugins/postgres/tests/with_server.sh): a CTest fixture
# that starts and stops it, and the launcher that gives its address to each test that needs it.
set(CF_POSTGRES_SERVER ${PROJECT_SOURCE_DIR}/plugins/postgres/tests/with_server.sh)
set(CF_POSTGRES_SERVER_STATE ${CMAKE_BINARY_DIR}/postgres-server)

# A GoogleTest program in bin/, registered with CTest test by test. POSTGRES_SERVER: its tests
# need the private PostgreSQL server.
function(cf_test target)
  cmake_parse_arguments(ARG "POSTGRES_SERVER" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  cf_test_code(${target})
  if(ARG_POSTGRES_SERVER)
    # GoogleTest's discovery runs each test through the target's emulator (before CMake 3.29
    # the only launcher it knows), here the fixture's launcher before Wine where there is Wine.
    set(launcher ${CF_POSTGRES_SERVER} run ${CF_POSTGRES_SERVER_STATE} ${CMAKE_CROSSCOMPILING_EMULATOR})
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
    list(APPEND ARG_PROPERTIES FIXTURES_REQUIRED postgres_server)
  endif()
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  target_link_libraries(${target} PRIVATE userprofile_headers)
  cf_include_root(${target} SCOPE PRIVATE)
  cf_warnings(${target})
  # Loaded modules resolve the program's own symbols (allocation faults in tests).
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin PROPERTIES ${ARG_PROPERTIES})
endfunction()

# The Windows path under Wine of a file of the build machine: drive Z: is its root.
function(cf_wine_path out path)
  string(REPLACE "/" "\\" windows "${path}")
  set(${out} "Z:${windows}" PARENT_SCOPE)
endfunction()

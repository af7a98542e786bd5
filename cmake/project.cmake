# Project-wide helpers: warnings, exports, tests.

if(WIN32)
  # The MinGW runtime is linked in, so the binaries need no runtime DLLs beside them.
  add_link_options(-static)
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

if(CF_BUILD_TESTS)
  enable_testing()
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

# A GoogleTest program in bin/, registered with CTest test by test.
function(cf_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  cf_warnings(${target})
  # Loaded modules resolve the program's own symbols (allocation faults in tests).
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin PROPERTIES ${ARG_PROPERTIES})
endfunction()

# The libraries of the data sources for the Windows cross build. Debian ships neither SQLite nor
# libpq (nor the OpenSSL that libpq encrypts with) for MinGW, so they are built here from Debian's
# own source packages (sqlite3, postgresql-15 and openssl, the versions of the Linux libraries
# installed), fetched at configure time with apt-get source (cmake/fetch_debian_source.sh). The
# fetched sources, and the built OpenSSL, are kept in CF_DEBIAN_SOURCE_CACHE, so a second
# configure, of this build or another, fetches and builds nothing of them again.
# Results: the targets SQLite::SQLite3 (sqlite3.dll) and PostgreSQL::PostgreSQL (libpq.dll, with
# OpenSSL linked in), both landing in bin/ beside the plug-ins that import them; CF_HAVE_SQLITE
# and CF_HAVE_LIBPQ.

set(CF_DEBIAN_SOURCE_CACHE ${PROJECT_SOURCE_DIR}/build/debian-sources CACHE PATH
  "Where the Debian source packages of the Windows build's SQLite, OpenSSL and libpq are fetched to and kept, with the built OpenSSL")
option(CF_WINDOWS_SQLITE "Build SQLite for MinGW from Debian's source package" ON)
option(CF_WINDOWS_LIBPQ "Build libpq for MinGW from Debian's source package" ON)
option(CF_WINDOWS_LIBPQ_SSL "Build libpq for MinGW with OpenSSL, itself built from Debian's source package" ON)
set(CF_THIRD_PARTY_JOBS 2 CACHE STRING "Parallel jobs of the OpenSSL and libpq builds (makes of their own)")

set(CF_HAVE_SQLITE OFF)
set(CF_HAVE_LIBPQ OFF)
find_program(CF_HOST_CC NAMES cc gcc NO_CMAKE_FIND_ROOT_PATH)
find_program(CF_HOST_MAKE NAMES make gmake NO_CMAKE_FIND_ROOT_PATH)

# The version of the Debian source package behind an installed binary package, or empty.
function(cf_installed_source_version binary_package source_package out)
  set(${out} "" PARENT_SCOPE)
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" ${binary_package}
    OUTPUT_VARIABLE found ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND found MATCHES "^${source_package} (.+)$")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  endif()
endfunction()

# Fetches (or finds in the cache) a source package; its unpacked folder in <out>, empty with a
# message on failure.
function(cf_debian_source package version out)
  execute_process(
    COMMAND sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fetch_debian_source.sh ${CF_DEBIAN_SOURCE_CACHE} ${package} ${version}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "" PARENT_SCOPE)
  string(REPLACE "\n" ";" lines "${output}")
  list(POP_BACK lines folder)
  foreach(line IN LISTS lines)
    message(STATUS "${line}")
  endforeach()
  if(NOT status EQUAL 0 OR NOT IS_DIRECTORY "${folder}")
    string(STRIP "${errors}" errors)
    message(FATAL_ERROR "The Windows build needs the Debian source package ${package}, which could not be fetched:\n"
      "  ${errors}\n"
      "Configure with -DCF_WINDOWS_SQLITE=OFF / -DCF_WINDOWS_LIBPQ=OFF to build without that data source.")
  endif()
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# SQLite: the amalgamation, made by SQLite's own tools with the build machine's compiler (and
# tclsh), compiled for Windows into sqlite3.dll with the options Debian's Linux library has.
if(CF_WINDOWS_SQLITE)
  cf_installed_source_version(libsqlite3-dev sqlite3 sqlite_version)
  cf_debian_source(sqlite3 "${sqlite_version}" sqlite_source)
  get_filename_component(sqlite_fetch_folder ${sqlite_source} DIRECTORY)
  set(amalgamation ${sqlite_fetch_folder}/amalgamation)
  if(NOT EXISTS ${amalgamation}/.made)
    find_program(CF_TCLSH NAMES tclsh tclsh8.6 NO_CMAKE_FIND_ROOT_PATH)
    if(NOT CF_HOST_CC OR NOT CF_HOST_MAKE OR NOT CF_TCLSH)
      message(FATAL_ERROR "Making the SQLite amalgamation needs the build machine's cc, make and tclsh (Debian packages gcc, make, tcl)")
    endif()
    message(STATUS "making the SQLite amalgamation in ${amalgamation}")
    file(REMOVE_RECURSE ${amalgamation})
    file(MAKE_DIRECTORY ${amalgamation})
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env CC=${CF_HOST_CC} CFLAGS=-O0
        sh ${sqlite_source}/configure --disable-tcl --disable-readline --disable-load-extension
      COMMAND_ECHO NONE WORKING_DIRECTORY ${amalgamation}
      OUTPUT_FILE ${amalgamation}/configure.log ERROR_FILE ${amalgamation}/configure.log RESULT_VARIABLE status)
    if(status EQUAL 0)
      execute_process(COMMAND ${CF_HOST_MAKE} sqlite3.c WORKING_DIRECTORY ${amalgamation}
        OUTPUT_FILE ${amalgamation}/make.log ERROR_FILE ${amalgamation}/make.log RESULT_VARIABLE status)
    endif()
    if(NOT status EQUAL 0 OR NOT EXISTS ${amalgamation}/sqlite3.c)
      message(FATAL_ERROR "The SQLite amalgamation could not be made from ${sqlite_source}: see ${amalgamation}/configure.log and make.log")
    endif()
    file(TOUCH ${amalgamation}/.made)
  endif()

  add_library(cf_sqlite3 SHARED ${amalgamation}/sqlite3.c)
  # Defined in the root folder but made of SQLite's sources: the layering check leaves it out.
  set_target_properties(cf_sqlite3 PROPERTIES OUTPUT_NAME sqlite3 PREFIX "" C_VISIBILITY_PRESET default
    CF_THIRD_PARTY ON)
  target_include_directories(cf_sqlite3 SYSTEM INTERFACE ${amalgamation})
  # Debian's compile options for its library (debian/rules), so that the Windows library behaves
  # as the Linux one the tests were written against; threads serialised, deleted content
  # overwritten, URIs understood.
  target_compile_definitions(cf_sqlite3 PRIVATE
    "SQLITE_API=__declspec(dllexport)"
    SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS
    SQLITE_ENABLE_RTREE=1 SQLITE_SOUNDEX=1 SQLITE_ENABLE_UNLOCK_NOTIFY SQLITE_OMIT_LOOKASIDE=1
    SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ALLOW_ROWID_IN_VIEW SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
    SQLITE_ENABLE_JSON1 SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS3_TOKENIZER=1
    SQLITE_USE_URI=1 SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_ENABLE_PREUPDATE_HOOK SQLITE_ENABLE_SESSION
    SQLITE_ENABLE_STMTVTAB SQLITE_MAX_VARIABLE_NUMBER=250000 SQLITE_OMIT_LOAD_EXTENSION)
  target_compile_options(cf_sqlite3 PRIVATE -O2 -fno-strict-aliasing -w)
  add_library(SQLite::SQLite3 ALIAS cf_sqlite3)
  set(CF_HAVE_SQLITE ON)
  message(STATUS "Windows build with SQLite from ${sqlite_source} (sqlite3.dll)")
else()
  message(STATUS "Windows build without SQLite (CF_WINDOWS_SQLITE=OFF): the SQLite-based parts are left out")
endif()

# OpenSSL for libpq: only its two static libraries, linked into libpq.dll (no DLLs of its own to
# ship), without what libpq does not use (engines, loadable modules, the legacy provider,
# compression). Built at configure time, since libpq's configure looks for it, into the cache
# under a name made of the source version, the compiler and the options, so that another build
# folder with the same three takes it as it is.
set(libpq_ssl_options --without-openssl)
set(libpq_ssl_environment)
if(CF_WINDOWS_LIBPQ AND CF_WINDOWS_LIBPQ_SSL)
  cf_installed_source_version(libssl-dev openssl openssl_version)
  cf_debian_source(openssl "${openssl_version}" openssl_source)
  set(openssl_options no-shared no-module no-engine no-dso no-legacy no-comp no-tests)
  get_filename_component(openssl_release ${openssl_source} DIRECTORY)
  get_filename_component(openssl_release ${openssl_release} NAME)
  # The build script's own text counts among the options (the folders it sets).
  file(SHA256 ${CMAKE_CURRENT_LIST_DIR}/build_openssl.sh openssl_script)
  string(SHA256 openssl_key
    "${openssl_release}|${CMAKE_C_COMPILER}|${CMAKE_C_COMPILER_VERSION}|${openssl_options}|${openssl_script}")
  string(SUBSTRING ${openssl_key} 0 16 openssl_key)
  set(openssl_built ${CF_DEBIAN_SOURCE_CACHE}/built/${openssl_release}_mingw64_${openssl_key})
  if(NOT EXISTS ${openssl_built}/lib/libssl.a OR NOT EXISTS ${openssl_built}/lib/libcrypto.a)
    if(NOT CF_HOST_MAKE)
      message(FATAL_ERROR "Building OpenSSL needs the build machine's make (Debian package make)")
    endif()
    message(STATUS "building OpenSSL for ${CF_MINGW_TRIPLE} from ${openssl_source} into ${openssl_built} (a few minutes, once)")
    string(TIMESTAMP openssl_started "%s")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR} RANLIB=${CMAKE_RANLIB}
        RC=${CMAKE_RC_COMPILER} MAKE=${CF_HOST_MAKE}
        sh ${CMAKE_CURRENT_LIST_DIR}/build_openssl.sh ${openssl_source} ${openssl_built} ${CF_THIRD_PARTY_JOBS}
        ${openssl_options}
      ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "OpenSSL could not be built for ${CF_MINGW_TRIPLE} from ${openssl_source}:\n${errors}\n"
        "Configure with -DCF_WINDOWS_LIBPQ_SSL=OFF to build libpq without TLS.")
    endif()
    string(TIMESTAMP openssl_ended "%s")
    math(EXPR openssl_seconds "${openssl_ended} - ${openssl_started}")
    message(STATUS "built OpenSSL in ${openssl_seconds} s with ${CF_THIRD_PARTY_JOBS} jobs")
  else()
    message(STATUS "reusing OpenSSL for ${CF_MINGW_TRIPLE} built before in ${openssl_built}")
  endif()
  set(libpq_ssl_options --with-ssl=openssl)
  # The libraries that OpenSSL's own depend on come after them on libpq's link line.
  set(libpq_ssl_environment CPPFLAGS=-I${openssl_built}/include LDFLAGS=-L${openssl_built}/lib
    "LIBS=-lws2_32 -lgdi32 -lcrypt32")
endif()

# libpq: PostgreSQL's own configure for the MinGW target in a build folder of this build, then
# only the client library and the parts of src/common and src/port it is made from.
if(CF_WINDOWS_LIBPQ)
  cf_installed_source_version(libpq-dev postgresql-15 libpq_version)
  cf_debian_source(postgresql-15 "${libpq_version}" postgres_source)
  set(libpq_build ${CMAKE_BINARY_DIR}/third_party/libpq)
  set(libpq_options --host=${CF_MINGW_TRIPLE} --without-readline --without-zlib --without-icu ${libpq_ssl_options}
    --without-lz4 --without-zstd --without-gssapi --without-ldap --disable-nls)
  set(libpq_stamp "${postgres_source} ${CMAKE_C_COMPILER} ${libpq_options} ${libpq_ssl_environment}")
  if(NOT EXISTS ${libpq_build}/.configured OR NOT EXISTS ${libpq_build}/src/include/pg_config.h)
    set(configured "")
  else()
    file(READ ${libpq_build}/.configured configured)
  endif()
  if(NOT configured STREQUAL libpq_stamp)
    if(NOT CF_HOST_MAKE)
      message(FATAL_ERROR "Building libpq needs the build machine's make (Debian package make)")
    endif()
    message(STATUS "configuring libpq for ${CF_MINGW_TRIPLE} in ${libpq_build} (about a minute)")
    file(REMOVE_RECURSE ${libpq_build})
    file(MAKE_DIRECTORY ${libpq_build})
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} ${libpq_ssl_environment}
        sh ${postgres_source}/configure ${libpq_options}
      WORKING_DIRECTORY ${libpq_build}
      OUTPUT_FILE ${libpq_build}/configure.log ERROR_FILE ${libpq_build}/configure.log RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "PostgreSQL's configure for ${CF_MINGW_TRIPLE} failed: see ${libpq_build}/configure.log")
    endif()
    file(WRITE ${libpq_build}/.configured "${libpq_stamp}")
  endif()

  # Only the headers a client includes, so that PostgreSQL's own (c.h, port/, common/ and the
  # like) stay out of the project's compiles.
  set(libpq_include ${libpq_build}/include)
  file(COPY ${postgres_source}/src/interfaces/libpq/libpq-fe.h ${postgres_source}/src/include/postgres_ext.h
    ${libpq_build}/src/include/pg_config_ext.h DESTINATION ${libpq_include})
  set(libpq_dll ${CMAKE_BINARY_DIR}/bin/libpq.dll)
  set(libpq_implib ${CMAKE_BINARY_DIR}/lib/libpq.dll.a)
  add_custom_command(OUTPUT ${libpq_dll} ${libpq_implib}
    COMMAND ${CMAKE_COMMAND} -E env MAKE=${CF_HOST_MAKE}
      sh ${CMAKE_CURRENT_LIST_DIR}/build_libpq.sh ${libpq_build} ${CF_THIRD_PARTY_JOBS} ${libpq_dll} ${libpq_implib}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/build_libpq.sh ${libpq_build}/.configured
    COMMENT "Building libpq.dll from ${postgres_source}"
    VERBATIM)
  add_custom_target(cf_libpq_build DEPENDS ${libpq_dll} ${libpq_implib})
  add_library(PostgreSQL::PostgreSQL SHARED IMPORTED GLOBAL)
  set_target_properties(PostgreSQL::PostgreSQL PROPERTIES
    IMPORTED_LOCATION ${libpq_dll}
    IMPORTED_IMPLIB ${libpq_implib}
    INTERFACE_INCLUDE_DIRECTORIES ${libpq_include})
  add_dependencies(PostgreSQL::PostgreSQL cf_libpq_build)
  set(CF_HAVE_LIBPQ ON)
  if(CF_WINDOWS_LIBPQ_SSL)
    message(STATUS "Windows build with libpq from ${postgres_source} (libpq.dll, TLS by OpenSSL from ${openssl_source})")
  else()
    message(STATUS "Windows build with libpq from ${postgres_source} (libpq.dll, without TLS: CF_WINDOWS_LIBPQ_SSL=OFF)")
  endif()
else()
  message(STATUS "Windows build without libpq (CF_WINDOWS_LIBPQ=OFF): userprofile_postgres is left out")
endif()

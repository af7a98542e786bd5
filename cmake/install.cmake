# `cmake --install`: everything a host needs in one folder, as in the build tree's bin/, so that
# the libraries, the component module, the data-source plug-ins and plugins.conf find each
# other without any search-path variable ($ORIGIN). On Linux that folder is
# <prefix>/lib/userprofile with upctl linked into <prefix>/bin; on Windows it is <prefix>/bin.
# Public headers go to <prefix>/include, the CMake package to <prefix>/lib/cmake/userprofile.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  set(CF_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(CF_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/userprofile)
endif()

set(cf_installed_targets cfcore cftrace cffoundation userprofile)
foreach(target IN ITEMS userprofile_sqlite userprofile_postgres upctl)
  if(TARGET ${target})
    list(APPEND cf_installed_targets ${target})
  endif()
endforeach()
install(TARGETS ${cf_installed_targets}
  RUNTIME DESTINATION ${CF_INSTALL_MODULEDIR}
  LIBRARY DESTINATION ${CF_INSTALL_MODULEDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET userprofile_sqlite)
  install(FILES ${CMAKE_BINARY_DIR}/bin/plugins.conf DESTINATION ${CF_INSTALL_MODULEDIR})
endif()
if(TARGET userprofile_postgres)
  install(FILES ${CF_SETUP_SCHEMA_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/userprofile)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# upctl on the PATH: a link to the program in the module folder, where it finds its module by
# its own real path.
if(TARGET upctl AND NOT WIN32)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"../${CF_INSTALL_MODULEDIR}/upctl\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/upctl\" SYMBOLIC)")
endif()

# The package: find_package(userprofile) gives userprofile::cfcore, userprofile::cftrace,
# userprofile::cffoundation (headers included) and userprofile::headers, and the variables
# userprofile_MODULE (the component module's path) and userprofile_MODULE_DIR.
set(CF_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/userprofile)
set(CF_MODULE_FILE userprofile${CMAKE_SHARED_MODULE_SUFFIX})
foreach(library IN ITEMS cfcore cftrace cffoundation)
  string(TOUPPER ${library} upper)
  set(CF_${upper}_FILE $<TARGET_FILE_NAME:${library}>)
  if(WIN32)
    set(CF_${upper}_LINKER_FILE $<TARGET_LINKER_FILE_NAME:${library}>)
  else()
    set(CF_${upper}_LINKER_FILE "")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/userprofileConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/userprofileConfig.cmake.configured @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/userprofileConfig.cmake
  INPUT ${CMAKE_BINARY_DIR}/package/userprofileConfig.cmake.configured)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/userprofileConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/userprofileConfig.cmake
  ${CMAKE_BINARY_DIR}/package/userprofileConfigVersion.cmake
  DESTINATION ${CF_PACKAGE_DIR})

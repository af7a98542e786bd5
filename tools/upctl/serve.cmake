# upctl serve: the HTTP server library (Debian's cpp-httplib) and the page, whose files in web/
# become one C++ source at build time. Without the library upctl has no serve command.
set(CF_UPCTL_WEB_FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/web/index.html
  ${CMAKE_CURRENT_SOURCE_DIR}/web/app.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/app.css)
set(CF_UPCTL_HTTPLIB "")
if(WIN32 AND CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_SOURCE_DIR}/serve_windows.cmake OPTIONAL RESULT_VARIABLE windows_httplib)
else()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(CF_HTTPLIB QUIET IMPORTED_TARGET GLOBAL cpp-httplib)
    if(CF_HTTPLIB_FOUND)
      set(CF_UPCTL_HTTPLIB PkgConfig::CF_HTTPLIB)
    endif()
  endif()
endif()

if(CF_UPCTL_HTTPLIB)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/serve_page.cpp)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${page}" "-DFILES=${CF_UPCTL_WEB_FILES}" -P ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
    DEPENDS ${CF_UPCTL_WEB_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
    COMMENT "Embedding the page of upctl serve"
    VERBATIM)
  target_sources(upctl PRIVATE serve.cpp serve_context.cpp ${page})
  target_link_libraries(upctl PRIVATE ${CF_UPCTL_HTTPLIB})
  if(WIN32)
    target_link_libraries(upctl PRIVATE ws2_32)
  endif()
  set(CF_UPCTL_SERVE ON)
  set_property(GLOBAL PROPERTY CF_UPCTL_HTTPLIB ${CF_UPCTL_HTTPLIB})
else()
  message(STATUS "upctl without serve: cpp-httplib not found (Debian package libcpp-httplib-dev)")
  target_sources(upctl PRIVATE serve_missing.cpp)
  set(CF_UPCTL_SERVE OFF)
endif()

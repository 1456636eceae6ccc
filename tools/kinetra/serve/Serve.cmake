# `kinetra serve`: the HTTP+JSON API and the operator panel, on cpp-httplib.
# Debian's libcpp-httplib-dev splits the library into a header of
# declarations and a compiled libcpp-httplib.so, so serve is built where
# that library links: natively. A cross build (no Windows copy of the
# compiled part) leaves serve out and `kinetra serve` says so.
set(serve_dir ${CMAKE_CURRENT_SOURCE_DIR}/kinetra/serve)
find_path(KINETRA_HTTPLIB_INCLUDE_DIR httplib.h)
find_library(KINETRA_HTTPLIB_LIBRARY NAMES cpp-httplib)
if(NOT KINETRA_HTTPLIB_INCLUDE_DIR OR NOT KINETRA_HTTPLIB_LIBRARY)
  message(STATUS "cpp-httplib not found (Debian: libcpp-httplib-dev): kinetra is built "
                 "without serve")
  return()
endif()

# The panel's page goes into the binary as one string.
file(READ ${serve_dir}/panel.html KINETRA_PANEL_HTML)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${serve_dir}/panel.html)
configure_file(${serve_dir}/panel.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/serve/panel.cpp @ONLY)

target_sources(kinetra PRIVATE
  ${serve_dir}/listen_address.cpp
  ${serve_dir}/move_body.cpp
  ${serve_dir}/platform.cpp
  ${serve_dir}/serve.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/serve/panel.cpp)
target_include_directories(kinetra PRIVATE ${serve_dir} ${CMAKE_CURRENT_SOURCE_DIR}/kinetra)
target_include_directories(kinetra SYSTEM PRIVATE ${KINETRA_HTTPLIB_INCLUDE_DIR})
target_link_libraries(kinetra PRIVATE ${KINETRA_HTTPLIB_LIBRARY})
target_compile_definitions(kinetra PRIVATE KINETRA_WITH_SERVE=1)

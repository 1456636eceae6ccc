# `kinetra serve`: the HTTP+JSON API and the operator panel, on Boost.Beast
# over Boost.Asio (Debian: libboost-dev). Both are header-only, so the same
# code builds natively and in the Windows cross build.
set(serve_dir ${CMAKE_CURRENT_SOURCE_DIR}/kinetra/serve)
find_path(KINETRA_BOOST_INCLUDE_DIR boost/beast.hpp PATHS /usr/include /usr/local/include
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT KINETRA_BOOST_INCLUDE_DIR)
  message(STATUS "Boost.Beast not found (Debian: libboost-dev): kinetra is built without serve")
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  # The build machine's /usr/include on a cross compile would put its C
  # library ahead of the target's: a folder holding only a link to boost/.
  set(boost_only ${PROJECT_BINARY_DIR}/boost-headers)
  file(MAKE_DIRECTORY ${boost_only})
  file(CREATE_LINK ${KINETRA_BOOST_INCLUDE_DIR}/boost ${boost_only}/boost SYMBOLIC)
  set(KINETRA_BOOST_INCLUDE_DIR ${boost_only})
endif()

# The panel's page goes into the binary as one string.
file(READ ${serve_dir}/panel.html KINETRA_PANEL_HTML)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${serve_dir}/panel.html)
configure_file(${serve_dir}/panel.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/serve/panel.cpp @ONLY)

target_sources(kinetra PRIVATE
  ${serve_dir}/http_server.cpp
  ${serve_dir}/listen_address.cpp
  ${serve_dir}/move_body.cpp
  ${serve_dir}/platform.cpp
  ${serve_dir}/serve.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/serve/panel.cpp)
target_include_directories(kinetra PRIVATE ${serve_dir} ${CMAKE_CURRENT_SOURCE_DIR}/kinetra)
target_include_directories(kinetra SYSTEM PRIVATE ${KINETRA_BOOST_INCLUDE_DIR})
# std::string_view in Beast's interfaces; Asio without the parts deprecated
# since 1.66.
target_compile_definitions(kinetra PRIVATE KINETRA_WITH_SERVE=1 BOOST_BEAST_USE_STD_STRING_VIEW
                                           BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 7 and later; Winsock and its Microsoft extensions (AcceptEx).
  target_compile_definitions(kinetra PRIVATE _WIN32_WINNT=0x0601)
  target_link_libraries(kinetra PRIVATE ws2_32 mswsock)
endif()
# Asio orders its handler hand-overs with std::atomic_thread_fence, which
# GCC says ThreadSanitizer does not model (-Wtsan); the thread sanitizer
# build runs serve's tests to tell a real race from that.
if(KINETRA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kinetra PRIVATE -Wno-tsan)
endif()

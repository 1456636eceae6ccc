# Manual pages of the tools, made by help2man from each tool's --help and
# --version (so they cannot drift from the options), with the sections in
# docs/man/<tool>.h2m added. Installed with the tools (component tools), so
# kinetra-tools and the tarball carry them. Made only where the build runs
# its own tools (not when cross-compiling) and help2man is installed.
find_program(KINETRA_HELP2MAN help2man)
# Sanitizer and fuzzing builds are for tests: their tools are not installed.
if(CMAKE_CROSSCOMPILING OR WIN32 OR KINETRA_SANITIZE OR KINETRA_FUZZ)
  return()
endif()
if(NOT KINETRA_HELP2MAN)
  message(STATUS "help2man not found (Debian: help2man): the tools' man pages are not made")
  return()
endif()

# kinetra_man_page(TARGET "one-line description" [SUBCOMMANDS sub...])
function(kinetra_man_page target description)
  cmake_parse_arguments(PARSE_ARGV 2 man "" "" "SUBCOMMANDS")
  if(NOT TARGET ${target})
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${KINETRA_HELP2MAN} -DTOOL=$<TARGET_FILE:${target}>
            -DNAME=${target} "-DDESCRIPTION=${description}" "-DSUBCOMMANDS=${man_SUBCOMMANDS}"
            -DINCLUDE=${PROJECT_SOURCE_DIR}/docs/man/${target}.h2m
            -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DVERSION=${PROJECT_VERSION}
            -DOUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/RunHelp2man.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/docs/man/${target}.h2m
            ${PROJECT_SOURCE_DIR}/cmake/RunHelp2man.cmake
    COMMENT "Manual page ${target}(1)" VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()

kinetra_man_page(kinetra "drive a Kinetra three-axis platform from a shell"
  SUBCOMMANDS move move-abs move-rel read watch demo ports)
kinetra_man_page(kinetra-sim "a simulated Kinetra three-axis platform")
kinetra_man_page(kinetra-spy "relay and decode a Kinetra serial line")

# The HTML documentation (docs/, Sphinx + MyST + Breathe + Doxygen), built
# with every warning an error and installed into share/doc/Kinetra/html
# (component doc: the tarball and kinetra-doc). Off by default, so that a
# plain build needs none of it; the package suite turns it on.
option(KINETRA_DOCS "Build the HTML documentation (docs/) and install it" OFF)
if(NOT KINETRA_DOCS)
  return()
endif()
find_program(KINETRA_DOXYGEN doxygen REQUIRED)
# Debian's Python first: Debian's packages install the modules for it, and
# another python3 may come first on PATH.
find_package(Python3 COMPONENTS Interpreter)
set(KINETRA_DOCS_PYTHON)
foreach(python IN ITEMS /usr/bin/python3 ${Python3_EXECUTABLE})
  execute_process(COMMAND ${python} -c "import sphinx, myst_parser, breathe"
                  RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(NOT missing)
    set(KINETRA_DOCS_PYTHON ${python})
    break()
  endif()
endforeach()
if(NOT KINETRA_DOCS_PYTHON)
  message(FATAL_ERROR "KINETRA_DOCS needs Sphinx, MyST and Breathe "
                      "(Debian: python3-sphinx python3-myst-parser python3-breathe)")
endif()

file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.py
  ${PROJECT_SOURCE_DIR}/bindings/python/src/*.py ${PROJECT_SOURCE_DIR}/bindings/dotnet/src/*.cs
  ${PROJECT_SOURCE_DIR}/tests/package/manifests/*.txt)
set(html ${PROJECT_BINARY_DIR}/docs/html)
add_custom_command(OUTPUT ${html}/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${html}
  COMMAND ${KINETRA_DOCS_PYTHON} -m sphinx -W --keep-going -q -b html
          -d ${PROJECT_BINARY_DIR}/docs/doctrees ${PROJECT_SOURCE_DIR}/docs ${html}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${html}/.buildinfo
  DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/include/kinetra.h ${PROJECT_SOURCE_DIR}/docs/Doxyfile
          ${PROJECT_SOURCE_DIR}/bindings/python/README.md ${PROJECT_SOURCE_DIR}/bindings/dotnet/README.md
  COMMENT "HTML documentation (Sphinx)" VERBATIM)
add_custom_target(docs ALL DEPENDS ${html}/index.html)
install(DIRECTORY ${html}/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html COMPONENT doc)

# cmake -P script behind cmake/ManPages.cmake: one manual page, gzipped.
# Inputs: HELP2MAN TOOL NAME DESCRIPTION SUBCOMMANDS INCLUDE CHANGELOG VERSION OUT.
set(include_file ${OUT}.h2m)
file(READ ${INCLUDE} sections)
if(SUBCOMMANDS)
  # Each subcommand's own --help, as printed, in a section of its own.
  string(APPEND sections "\n[SUBCOMMANDS]\n")
  foreach(sub IN LISTS SUBCOMMANDS)
    execute_process(COMMAND ${TOOL} ${sub} --help OUTPUT_VARIABLE help
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NAME} ${sub} --help failed (${rc})")
    endif()
    string(REPLACE "\\" "\\e" help "${help}")
    string(REGEX REPLACE "\n+$" "" help "${help}")
    string(APPEND sections ".SS ${sub}\n.nf\n${help}\n.fi\n")
  endforeach()
endif()
file(WRITE ${include_file} "${sections}")

# The page's date is the release date in CHANGELOG.md, so that the same
# sources make the same page.
file(STRINGS ${CHANGELOG} released REGEX "^## \\[${VERSION}\\] - [0-9]+-[0-9]+-[0-9]+$")
set(epoch_env)
if(released MATCHES "([0-9]+-[0-9]+-[0-9]+)$")
  execute_process(COMMAND date -u -d "${CMAKE_MATCH_1} 12:00:00" +%s
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(epoch_env SOURCE_DATE_EPOCH=${epoch})
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${epoch_env}
          ${HELP2MAN} --no-info --no-discard-stderr --name=${DESCRIPTION}
          --include=${include_file} --output=${OUT} ${TOOL}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${NAME} failed (${rc}): ${err}")
endif()
file(REMOVE ${OUT}.gz)
execute_process(COMMAND gzip -9n ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${OUT} failed")
endif()

# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE), so that
# two packages of one source are the same bit for bit, wherever and whenever
# they are made.
#
# cpack clamps every time in a package (its files, the members of the .deb's
# ar archive, the gzip headers) to SOURCE_DATE_EPOCH, but only when that is in
# its own environment. As Debian's tools do, it is set from the date of the
# changelog's latest entry unless the environment names one already.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  # The first trailer line: " -- Name <address>  Tue, 15 Dec 2026 08:00:00 +0000".
  file(STRINGS "${CPACK_TOLVIK_CHANGELOG}" trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
  execute_process(COMMAND date -u -d "${date}" +%s
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No date in the first trailer line of ${CPACK_TOLVIK_CHANGELOG}: '${trailer}'")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

# An unknown command prints the usage text, then fails; in JSON mode the error
# is a sorted object on stdout after it.
execute_process(COMMAND ${PROG} frobnicate --json RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "exit status ${rc}, expected 1")
endif()
if(NOT out MATCHES "^Zu Sync 0\\.2\\.0 .*\nAdd --json to get machine-readable output\\.\n{\"detail\":\"unknown_action\",\"error\":\"unknown_action\",\"message\":\"unknown command\",\"ok\":false}\n$")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "unexpected standard error: ${err}")
endif()

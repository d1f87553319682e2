# cmake -DCOMMAND=<program|argument|...> [-DBEFORE=<argument|...>] -DEXPECTED=<text> -P version.cmake:
# the command with the arguments BEFORE, then --version, prints EXPECTED and a line end on standard
# output, and exits with 0. (The words are joined by |, which a test's command line carries whole.)
string(REPLACE "|" ";" command "${COMMAND}")
string(REPLACE "|" ";" before "${BEFORE}")
execute_process(COMMAND ${command} ${before} --version OUTPUT_VARIABLE printed RESULT_VARIABLE status)
# The Windows C library ends its lines with CR LF.
string(REPLACE "\r\n" "\n" printed "${printed}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "--version ended with ${status}, not 0; it printed: ${printed}")
endif()
if(NOT printed STREQUAL "${EXPECTED}\n")
  message(FATAL_ERROR "--version printed \"${printed}\", not \"${EXPECTED}\" and a line end")
endif()

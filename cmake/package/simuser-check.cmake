# Runs after the link of a simuser library: simhost inspect reads the file and says whether
# a simuser host can load it. When it cannot, the report is printed, the file removed (so
# that the next build links it again rather than taking it as up to date) and the build fails.
#   cmake -DSIMHOST=simhost -DLIBRARY=file -P simuser-check.cmake

cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${SIMHOST}" inspect "${LIBRARY}"
                OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
if(status EQUAL 0)
  string(REGEX MATCH "verdict: [^\n]*" verdict "${report}")
  message(STATUS "${LIBRARY}: ${verdict}")
  return()
endif()
file(REMOVE "${LIBRARY}")
message(NOTICE "${report}${errors}")
message(FATAL_ERROR "${LIBRARY} is not a library that a simuser host can load (simhost inspect, above); "
                    "the file has been removed.")

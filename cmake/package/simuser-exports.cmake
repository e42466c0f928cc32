# Writes the export list of a simuser library from its objects, just before the link:
#   cmake -DNM=nm -DFORMAT=map|def -DSYMBOL_PREFIX=_|"" -DOUTPUT=file -DOBJECTS=a.o;b.o -P simuser-exports.cmake
#
# It exports simuser when an object defines it, and nothing else. When none does, it
# exports every defined name that contains "simuser" in any case (a C++-mangled simuser, a
# stdcall simuser@24, a Simuser), so that simhost inspect, run after the link, names the
# mistake instead of reporting a library without exports. A version script (map) serves the
# GNU linker for ELF, a module-definition file (def) the one for Windows DLLs.

cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${NM}" --extern-only --defined-only ${OBJECTS}
                OUTPUT_VARIABLE listing ERROR_VARIABLE nm_errors RESULT_VARIABLE nm_status)
if(NOT nm_status EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of the objects with ${NM}:\n${nm_errors}")
endif()

# Lines of nm: "0000000000000010 T name"; file headers ("a.o:") and blank lines pass by.
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Z] (.+)$")
    set(symbol "${CMAKE_MATCH_1}")
    if(SYMBOL_PREFIX AND symbol MATCHES "^${SYMBOL_PREFIX}(.+)$")
      set(symbol "${CMAKE_MATCH_1}")
    endif()
    list(APPEND names "${symbol}")
  endif()
endforeach()

if("simuser" IN_LIST names)
  set(exports simuser)
else()
  set(exports)
  foreach(symbol IN LISTS names)
    string(TOLOWER "${symbol}" lower)
    if(lower MATCHES "simuser")
      list(APPEND exports "${symbol}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES exports)
endif()

if(FORMAT STREQUAL "def")
  set(text "EXPORTS\n")
  foreach(symbol IN LISTS exports)
    string(APPEND text "  ${symbol}\n")
  endforeach()
else()
  set(text "{\n")
  if(exports)
    string(APPEND text "  global:\n")
    foreach(symbol IN LISTS exports)
      string(APPEND text "    \"${symbol}\";\n")
    endforeach()
  endif()
  string(APPEND text "  local: *;\n};\n")
endif()
file(WRITE "${OUTPUT}" "${text}")

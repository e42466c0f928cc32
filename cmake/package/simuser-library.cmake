# simuser_add_library(NAME SOURCE...)
#
# Builds NAME.so (Linux) or NAME.dll (with the MinGW-w64 toolchain file) from C or C++
# sources, so that both give the same outputs to the last bit and load in any simuser host:
#
#   - no fused multiply-add (-ffp-contract=off): each product and sum rounds on its own;
#   - on 32-bit x86, SSE2 arithmetic (-msse2 -mfpmath=sse) instead of the x87 registers,
#     whose wider intermediates round differently;
#   - simuser is the only export, whether or not the source marks it: a plain
#     void simuser(double time, double dt, double *in, double *out) needs no attribute;
#   - the DLL links the compiler's runtime statically, so it needs only Windows' own DLLs;
#   - no "lib" prefix: the file is NAME.so or NAME.dll.
#
# After each link, simhost inspect reads the result; when a simuser host cannot load it (a
# C++-mangled or stdcall simuser, no simuser at all, a runtime DLL missing on Windows) the
# build fails with inspect's report, and the file is removed so that the next build tries
# again.

set(_simuser_package_dir "${CMAKE_CURRENT_LIST_DIR}")

# A project that names no build type gets an optimised build: a controller runs for millions
# of steps. Its results do not depend on it, since the flags below fix the arithmetic.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type (Release when none is given)" FORCE)
endif()

function(simuser_add_library name)
  if(ARGC LESS 2)
    message(FATAL_ERROR "simuser_add_library(${name}): no source files given")
  endif()
  if(NOT CMAKE_NM)
    message(FATAL_ERROR "simuser_add_library(${name}): no nm found for this compiler (binutils), "
                        "which lists the objects' names for the export list")
  endif()
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE simuser::headers)
  set_target_properties(${name} PROPERTIES PREFIX "")

  target_compile_options(${name} PRIVATE -ffp-contract=off)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^([xX]86|i[3-6]86|AMD64|amd64|x86_64)$")
    target_compile_options(${name} PRIVATE -msse2 -mfpmath=sse)
  endif()

  # The export list is written from the objects just before the link (simuser-exports.cmake).
  if(WIN32)
    set(exports "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.def")
    set(format def)
  else()
    set(exports "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map")
    set(format map)
  endif()
  set(symbol_prefix "")
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(symbol_prefix "_")  # 32-bit Windows objects name C functions with a leading underscore
  endif()
  add_custom_command(TARGET ${name} PRE_LINK
    COMMAND "${CMAKE_COMMAND}" "-DNM=${CMAKE_NM}" "-DFORMAT=${format}" "-DSYMBOL_PREFIX=${symbol_prefix}"
            "-DOUTPUT=${exports}" "-DOBJECTS=$<TARGET_OBJECTS:${name}>"
            -P "${_simuser_package_dir}/simuser-exports.cmake"
    VERBATIM)

  if(WIN32)
    # Only the names in the .def file; no fuzzy matching of simuser to a stdcall simuser@24,
    # which would export the plain name for a function that the host would call wrongly.
    target_link_options(${name} PRIVATE "${exports}" -Wl,--exclude-all-symbols -Wl,--disable-stdcall-fixup
                        -static-libgcc -static-libstdc++ -static)
  else()
    # An undefined symbol fails the link here rather than the load in the host; the C
    # library's maths is linked as MinGW-w64 links it, without asking.
    target_link_options(${name} PRIVATE "-Wl,--version-script=${exports}" -Wl,-z,defs)
    target_link_libraries(${name} PRIVATE -lm)  # as a flag: a target of the project may be called m
  endif()

  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DSIMHOST=${SIMUSER_SIMHOST}" "-DLIBRARY=$<TARGET_FILE:${name}>"
            -P "${_simuser_package_dir}/simuser-check.cmake"
    VERBATIM)
endfunction()

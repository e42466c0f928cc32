# simhost's libraries for the 32-bit Windows cross-build. CLI11, toml++, fmt and nlohmann-json
# all work header-only, so the Windows build uses Debian's own headers of them (the same
# versions as the native build) through a folder that holds only those four, rather than all of
# /usr/include, whose glibc headers must not be seen by the cross-compiler.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_dir CLI toml++ fmt nlohmann)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: install libcli11-dev, libtomlplusplus-dev, libfmt-dev and nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
endforeach()

foreach(_target CLI11::CLI11 tomlplusplus::tomlplusplus fmt::fmt nlohmann_json::nlohmann_json)
  add_library(${_target} INTERFACE IMPORTED)
  target_include_directories(${_target} SYSTEM INTERFACE ${_host_headers})
endforeach()
target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

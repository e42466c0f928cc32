# Turns the files of a template project folder into a C++ source that simhost compiles in,
# for simhost new:
#   cmake -DTEMPLATE_DIR=examples/pi-controller -DOUTPUT=project_template.cpp -P embed_project_template.cmake
#
# The template is examples/pi-controller/ as it is in the tree: its top-level files, byte
# for byte. simhost new replaces the template's project name (read here from project() in
# its CMakeLists.txt) with the new one, and hints find_package at the package that goes with
# the simhost that writes the folder; this script fails the build when the template no
# longer has what those two edits need, rather than letting simhost new write a project
# that cannot build.

cmake_minimum_required(VERSION 3.20)

file(GLOB files LIST_DIRECTORIES false RELATIVE "${TEMPLATE_DIR}" "${TEMPLATE_DIR}/*")
list(SORT files)
if(NOT "CMakeLists.txt" IN_LIST files)
  message(FATAL_ERROR "${TEMPLATE_DIR}: no CMakeLists.txt, so not a project simhost new can write")
endif()

file(READ "${TEMPLATE_DIR}/CMakeLists.txt" lists)
if(NOT lists MATCHES "\nproject\\(([A-Za-z0-9_.+-]+)[ )]")
  message(FATAL_ERROR "${TEMPLATE_DIR}/CMakeLists.txt: no line project(NAME ...) to take the project name from")
endif()
set(name "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "find_package\\(simuser REQUIRED\\)" found "${lists}")
list(LENGTH found found_count)
if(NOT found_count EQUAL 1)
  message(FATAL_ERROR "${TEMPLATE_DIR}/CMakeLists.txt: simhost new hints the line find_package(simuser REQUIRED), "
                      "which must appear exactly once (found ${found_count} times)")
endif()
if("scenario.toml" IN_LIST files)
  file(READ "${TEMPLATE_DIR}/scenario.toml" scenario)
  string(FIND "${scenario}" "\nlibrary = \"build/${name}.so\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${TEMPLATE_DIR}/scenario.toml: module.library must be \"build/${name}.so\", "
                        "where cmake -S . -B build && cmake --build build puts the library")
  endif()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/embedded_files.cmake")
embedded_files("${TEMPLATE_DIR}" "${files}" definitions entries index)

set(source "// Generated from ${TEMPLATE_DIR} by cmake/embed_project_template.cmake; edit the template, not this.
#include \"commands/project_template.h\"

#include <array>

namespace {

${definitions}
constexpr std::array<TemplateFile, ${index}> files = {{
${entries}}};

}  // namespace

std::string_view template_project_name()
{
    return \"${name}\";
}

std::span<const TemplateFile> template_files()
{
    return files;
}
")

file(WRITE "${OUTPUT}" "${source}")

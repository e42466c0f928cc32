# Turns the files of simhost view's page (host/view/page/) into a C++ source that simhost
# compiles in, so that the page travels with the program:
#   cmake -DPAGE_DIR=host/view/page -DOUTPUT=view_page.cpp -P embed_view_page.cmake
cmake_minimum_required(VERSION 3.20)

file(GLOB files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)

# Each file as a string literal of \xNN escapes, 32 bytes to a line (as embed_project_template.cmake).
string(REPEAT "[0-9a-f]" 64 line_of_hex)
set(definitions "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
  file(READ "${PAGE_DIR}/${file}" hex HEX)
  string(REGEX REPLACE "(${line_of_hex})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" literal "${hex}")
  string(APPEND definitions "constexpr char file_${index}[] =\n    \"${literal}\";\n")
  string(APPEND entries "    {\"${file}\", {file_${index}, sizeof file_${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// Generated from ${PAGE_DIR} by cmake/embed_view_page.cmake; edit the page, not this.
#include \"view/view_page.h\"

#include <array>

namespace {

${definitions}
constexpr std::array<PageFile, ${index}> files = {{
${entries}}};

}  // namespace

std::span<const PageFile> page_files()
{
    return files;
}
")

# Turns the files of simhost view's page (host/view/page/) into a C++ source that simhost
# compiles in, so that the page travels with the program:
#   cmake -DPAGE_DIR=host/view/page -DOUTPUT=view_page.cpp -P embed_view_page.cmake
cmake_minimum_required(VERSION 3.20)

file(GLOB files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)

include("${CMAKE_CURRENT_LIST_DIR}/embedded_files.cmake")
embedded_files("${PAGE_DIR}" "${files}" definitions entries index)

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

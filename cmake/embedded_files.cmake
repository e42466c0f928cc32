# Shared by the scripts that compile a folder's files into simhost (embed_view_page.cmake,
# embed_project_template.cmake): each file as a string literal of \xNN escapes, every byte
# escaped so that no escape runs into the character after it, 32 bytes to a line.
#   embedded_files(DIR FILES DEFINITIONS ENTRIES COUNT)
# sets DEFINITIONS to one `constexpr char file_N[] = "...";` a file, ENTRIES to one
# `{"name", {file_N, size}},` a file (for a std::array of {name, bytes} pairs), COUNT to the
# number of files.
function(embedded_files dir files definitions_var entries_var count_var)
  string(REPEAT "[0-9a-f]" 64 line_of_hex)
  set(definitions "")
  set(entries "")
  set(index 0)
  foreach(file IN LISTS files)
    file(READ "${dir}/${file}" hex HEX)
    string(REGEX REPLACE "(${line_of_hex})" "\\1\"\n    \"" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" literal "${hex}")
    string(APPEND definitions "constexpr char file_${index}[] =\n    \"${literal}\";\n")
    string(APPEND entries "    {\"${file}\", {file_${index}, sizeof file_${index} - 1}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(${definitions_var} "${definitions}" PARENT_SCOPE)
  set(${entries_var} "${entries}" PARENT_SCOPE)
  set(${count_var} "${index}" PARENT_SCOPE)
endfunction()

// The project that simhost new writes, compiled into simhost from the files of
// examples/pi-controller/ (cmake/embed_project_template.cmake turns them into a source at
// build time), so that the example in the tree and what simhost new writes are one thing.
#pragma once

#include <span>
#include <string_view>

struct TemplateFile {
    std::string_view name;  // a file name, no folder
    std::string_view text;  // its bytes, as in the tree
};

// The template's files, sorted by name.
std::span<const TemplateFile> template_files();

// The project name the template's files use, as in its CMakeLists.txt's project().
std::string_view template_project_name();

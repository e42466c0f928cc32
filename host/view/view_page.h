// simhost view's own page (host/view/page/: HTML, script, style), compiled into simhost by
// cmake/embed_view_page.cmake, so that the page needs nothing beside the program but the
// charting library Debian installs.
#pragma once

#include <span>
#include <string_view>

struct PageFile {
    std::string_view name;  // a file name, no folder
    std::string_view text;  // its bytes, as in the tree
};

std::span<const PageFile> page_files();

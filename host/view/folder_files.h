// The only way from a request to the file system: a path relative to the viewed folder,
// taken apart and checked before anything is opened. Refused: an empty name, a NUL or a
// backslash, an absolute path, an empty, '.' or '..' part, and any name whose real path
// (links followed) leaves the folder or does not exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// What the kind of the thing found must be.
enum class FolderEntry { file, folder };

// root must be a canonical path (std::filesystem::canonical). The canonical path of the
// regular file (or folder) that relative names inside root, or nothing.
std::optional<std::filesystem::path> entry_in_folder(const std::filesystem::path& root, std::string_view relative,
                                                     FolderEntry kind);

// The files a command reads against the names it writes or removes: a command that wrote
// over, or removed as an earlier run's, a file it reads would lose that file (the recording
// it replays, the reference it follows, the library it runs). Checked before anything is
// written; links and other names for the same file count as the same file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A file the command reads, and what it is to the user: "the input file",
// "s.toml:7: reference.file".
struct CommandInput {
    std::filesystem::path path;
    std::string what;
};

// Throws BadInput, naming both, when one of inputs is the same file as dir/name for one of
// names: "out/inputs.csv: is s.toml:7: reference.file itself (inputs.csv), which the run would
// write over or remove; give -o another folder" (advice is the part after the semicolon).
void refuse_outputs_over_inputs(const std::vector<CommandInput>& inputs, const std::filesystem::path& dir,
                                const std::vector<std::string>& names, const std::string& writer,
                                const std::string& advice);

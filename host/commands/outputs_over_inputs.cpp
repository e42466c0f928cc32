/*
 * Compares each output name under dir with each input by file identity rather than spelling, and
 * throws BadInput at the first match.
 */
#include "commands/outputs_over_inputs.h"

#include "commands/command_failures.h"

#include <system_error>

namespace fs = std::filesystem;

void refuse_outputs_over_inputs(const std::vector<CommandInput>& inputs, const fs::path& dir,
                                const std::vector<std::string>& names, const std::string& writer,
                                const std::string& advice)
{
    for (const std::string& name : names) {
        // An empty dir, as replay passes for a bare file name, leaves the output relative to the
        // current folder.
        const fs::path output = dir / name;
        for (const CommandInput& input : inputs) {
            std::error_code ec;
            // With ec, equivalent returns false instead of throwing when the output does not exist
            // yet, so a first run passes.
            if (!input.path.empty() && fs::equivalent(output, input.path, ec)) {
                throw BadInput(output.string() + ": is " + input.what + " itself (" + input.path.string() + "), which " +
                               writer + " would write over or remove; " + advice);
            }
        }
    }
}

// simhost keys --markdown: the reference of the scenario keys, docs/scenario-keys.md, made
// from the table of keys (scenario/scenario_keys.h). Hidden from --help: it is for the
// project's own documentation, which a test holds to it.
#include "commands/exit_status.h"
#include "commands/subcommand.h"
#include "scenario/scenario_keys.h"

#include <CLI/CLI.hpp>

#include <memory>

Subcommand add_keys_command(CLI::App& simhost)
{
    auto markdown = std::make_shared<bool>(false);
    auto* app = simhost.add_subcommand("keys", "Print the reference of the scenario keys");
    app->group("");  // hidden
    app->add_flag("--markdown", *markdown, "As Markdown, the text of docs/scenario-keys.md")->required();
    // The flag's storage lives as long as the command: the body holds it.
    return {app, [markdown](std::ostream& out, std::ostream&) {
                out << scenario_keys_markdown();
                return code(ExitStatus::done);
            }};
}

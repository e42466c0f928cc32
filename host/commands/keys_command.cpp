// simhost keys [FILTER] [--markdown]: the reference of the scenario keys from the table of
// keys (scenario/scenario_keys.h), as text, each key with its type, default, unit and
// description, those whose name holds FILTER; with --markdown the text of
// docs/scenario-keys.md, which a test holds to it.
#include "commands/exit_status.h"
#include "commands/subcommand.h"
#include "scenario/scenario_keys.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace {

struct KeysOptions {
    std::string filter;
    bool markdown = false;
};

}  // namespace

Subcommand add_keys_command(CLI::App& simhost)
{
    auto options = std::make_shared<KeysOptions>();
    auto* app = simhost.add_subcommand("keys", "List the scenario keys with their type, default, unit and what each does "
                                               "(those whose name holds FILTER, e.g. simhost keys sensor)");
    app->add_option("FILTER", options->filter, "Only the keys whose name holds this text, e.g. plant. or gain");
    app->add_flag("--markdown", options->markdown, "The whole reference as Markdown, the text of docs/scenario-keys.md");
    app->footer(KEYS_EXIT_STATUS_HELP);
    // The options' storage lives as long as the command: the body holds it.
    return {app, [options](std::ostream& out, std::ostream& err) {
                if (options->markdown) {
                    if (!options->filter.empty()) {
                        err << "simhost keys: --markdown writes the whole reference; give no FILTER with it\n";
                        return code(ExitStatus::bad_input);
                    }
                    out << scenario_keys_markdown();
                    return code(ExitStatus::done);
                }
                const std::string text = scenario_keys_text(options->filter);
                if (text.empty()) {
                    err << "simhost keys: no scenario key's name holds '" << options->filter
                        << "' (simhost keys lists them all)\n";
                    return code(ExitStatus::bad_input);
                }
                out << text;
                return code(ExitStatus::done);
            }};
}

/*
 * Derives partial-output names and turns exceptions escaping a command's body into one prefixed
 * line and a status.
 */
#include "commands/command_failures.h"

#include "commands/exit_status.h"
#include "scenario/scenario.h"
#include "text/csv_reader.h"
#include "text/words.h"
#include "traces/staged_outputs.h"

#include <filesystem>

std::string partial_name(const std::string& name)
{
    // Only the last extension is split off and any folder is dropped: out/a.b.csv gives
    // a.b.partial.csv.
    const std::filesystem::path p(name);
    return p.stem().string() + ".partial" + p.extension().string();
}

int report_failures(const char* command, std::ostream& err, const std::function<int()>& body)
{
    const std::string prefix = std::string("simhost ") + command + ": ";
    try {
        return body();
    } catch (const ScenarioError& e) {
        err << prefix << printable(e.what()) << "\n";
    } catch (const BadInput& e) {
        err << prefix << printable(e.what()) << "\n";
    } catch (const OutputRefused& e) {
        err << prefix << printable(e.what()) << "\n";
    } catch (const CsvError& e) {
        err << prefix << printable(e.what()) << "\n";
    } catch (const std::exception& e) {
        // This handler stays last: placed first, it would also take any type above derived from
        // std::exception, returning 1 for bad input.
        err << prefix << printable(e.what()) << "\n";
        return code(ExitStatus::failed);
    }
    // Reached only after one of the four bad-input handlers.
    return code(ExitStatus::bad_input);
}

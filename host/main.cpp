// simhost: runs a controller library that exports simuser(time, dt, in, out) in closed loop
// against a power stage, replays recorded inputs through it, compares traces and inspects
// library files, and writes a new controller project to start from. This file only wires
// the subcommands (commands/).
#include "commands/exit_status.h"
#include "commands/subcommand.h"
#include "side/library_side_start.h"
#ifndef _WIN32
#include "sweep/case_template.h"
#endif
#include "text/words.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// simhost.exe started by itself as the library side of a run (side/library_side_start.h): the
// hidden argument taken out of argv. True when it was there.
bool take_library_side(int& argc, char**& argv)
{
#ifdef _WIN32
    const bool library_side = argc >= 2 && take_library_side_argument(argv[1]);
    if (library_side) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    return library_side;
#else
    (void)argc;
    (void)argv;
    return false;
#endif
}

// A first word that is neither an option nor a subcommand is named as such, with the
// subcommands there are; false for it.
bool known_first_word(int argc, char** argv, const std::vector<Subcommand>& subcommands)
{
    if (argc < 2 || argv[1][0] == '-') {
        return true;
    }
    const std::string_view word = argv[1];
    std::string names;
    bool known = false;
    for (const auto& s : subcommands) {
        known = known || s.app->get_name() == word;
        if (!s.app->get_group().empty()) {  // a hidden one (keys) goes unnamed
            names += (names.empty() ? "" : ", ") + s.app->get_name();
        }
    }
    if (!known) {
        std::cerr << "simhost: unknown subcommand '" << printable(word) << "' (subcommands: " << names << ")\n"
                  << "Run 'simhost --help' for more information.\n";
    }
    return known;
}

// A file whose name starts with a dash (-dash.toml) reads as an option, and the command line
// then lacks its file: when a word of a refused command line is such a file, how to name it
// (empty when none is, or when no subcommand was given, which names the files it takes).
std::string dash_file_advice(int argc, char** argv, const std::string& name)
{
    for (int i = 1; i < argc && name != "simhost"; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") {
            break;  // what follows is read as files already
        }
        std::error_code ec;
        if (word.size() > 1 && word[0] == '-' && std::filesystem::is_regular_file(std::filesystem::path(word), ec)) {
            const std::string w = printable(word);
            return "; " + w + " is read as an option: name a file whose name starts with a dash as ./" + w +
                   ", or after -- (" + name + " [OPTIONS] -- " + w + ")";
        }
    }
    return {};
}

// "simhost run: the following argument was not expected: --bogus" and where the help is: a
// command line the parser refuses, named with the subcommand it was for, as simhost's other
// messages are.
void say_parse_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv, std::ostream& err)
{
    std::string name = "simhost";
    if (const auto given = app.get_subcommands(); !given.empty()) {
        name += " " + given.back()->get_name();
    }
    std::string what = e.what();
    // CLI11 starts some messages with a capital ("The following argument..."), a word of a sentence here.
    if (what.size() > 1 && std::isupper(static_cast<unsigned char>(what[0])) &&
        std::islower(static_cast<unsigned char>(what[1]))) {
        what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    }
    err << name << ": " << printable(what) << dash_file_advice(argc, argv, name) << "\nRun '" << name
        << " --help' for more information.\n";
}

// simhost's command line with every subcommand wired, built once: it parses one command line
// and runs what it names. A sweep's template process builds it before it forks its cases
// (sweep/case_template.h), so that each case parses its command line without building it.
class SimhostCommandLine {
public:
    SimhostCommandLine()
        : app_("simhost: closed-loop host for controller libraries that export simuser(time, dt, in, out)")
    {
        app_.require_subcommand(0, 1);  // none: the help
        app_.set_version_flag("--version", std::string("simhost ") + SIMHOST_VERSION, "Print simhost's version and exit");
        // CLI11 reads /name as an option on Windows; here it is a path (/tmp/x.csv under Wine).
        app_.allow_windows_style_options(false);
        app_.footer(exit_status_help());
        subcommands_ = {add_run_command(app_), add_replay_command(app_),
                        add_compare_command(app_), add_inspect_command(app_),
                        add_new_command(app_), add_keys_command(app_),
#ifndef _WIN32
                        add_sweep_command(app_), add_view_command(app_)
#endif
        };
    }
    SimhostCommandLine(const SimhostCommandLine&) = delete;
    SimhostCommandLine& operator=(const SimhostCommandLine&) = delete;

    // Once: CLI11 keeps what it parsed.
    int run(int argc, char** argv)
    {
        // As the library side it goes the parent's way to the library side, writing nothing of its own.
        const bool library_side = take_library_side(argc, argv);
        std::ostream nowhere(nullptr);
        std::ostream& out = library_side ? nowhere : std::cout;
        std::ostream& err = library_side ? nowhere : std::cerr;
        if (!known_first_word(argc, argv, subcommands_)) {
            return code(ExitStatus::bad_input);
        }
        try {
            app_.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            if (e.get_exit_code() == 0) {
                return app_.exit(e, out, err);  // --help, --version
            }
            say_parse_error(app_, e, argc, argv, err);
            return code(ExitStatus::bad_input);  // any bad command line is 2
        }
        for (const auto& s : subcommands_) {
            if (*s.app) {
                return s.run(out, err);
            }
        }
        // No subcommand: the help, which lists them; still a command line that runs nothing.
        out << app_.help();
        return code(ExitStatus::bad_input);
    }

private:
    CLI::App app_;
    std::vector<Subcommand> subcommands_;
};

#ifndef _WIN32
// What a sweep's template process runs for each case it forks.
SimhostMain make_simhost_main()
{
    auto command_line = std::make_shared<SimhostCommandLine>();
    return [command_line](int argc, char** argv) { return command_line->run(argc, argv); };
}
#endif

}  // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    serve_cases_if_template(argc, argv, make_simhost_main);  // returns unless this is a template
#endif
    return SimhostCommandLine().run(argc, argv);
}

// simhost view DIR: a run's or a sweep's output folder served to a browser on this machine
// (host/view/): the address printed with its token, until Ctrl-C.
#include "commands/exit_status.h"
#include "commands/subcommand.h"
#include "os/interrupt.h"
#include "os/platform.h"
#include "text/words.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <thread>

#if SIMHOST_HAVE_VIEW
#include "sweep/child_process.h"
#include "view/view_server.h"
#endif

namespace fs = std::filesystem;

namespace {

// Serves a run's or sweep's output folder over HTTP until an interrupt arrives. Registration binds
// the command line to a shared options object, and the returned callback hands that object to
// view_command once parsing has filled it. The checks run first, for the charting script and then
// the folder, and each failure ends with bad_input before a server exists. After that the server
// is built and bound, its address printed, and serve() holds the calling thread while a second
// thread polls for the interrupt and calls stop().
struct ViewOptions {
    std::string folder;
    std::string bind = "127.0.0.1";
    int port = 0;
    bool open = false;
};

// Debian's libjs-dygraphs, or where SIMHOST_DYGRAPHS_DIR says it is.
fs::path dygraphs_folder()
{
    // A variable that is set but empty counts as unset, so the Debian path is used instead of an
    // empty path.
    const char* dir = std::getenv("SIMHOST_DYGRAPHS_DIR");
    return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/usr/share/javascript/dygraphs");
}

#if SIMHOST_HAVE_VIEW
int view_command(const ViewOptions& o, std::ostream& out, std::ostream& err)
{
    const fs::path dygraphs = dygraphs_folder();
    // With an error_code the file tests return false on a lookup error instead of throwing, so an
    // unreadable path ends in the same message as a missing one.
    std::error_code ec;
    if (!fs::is_regular_file(dygraphs / "dygraph.min.js", ec)) {
        err << "simhost view: the charting library is not installed (" << printable((dygraphs / "dygraph.min.js").string())
            << " is missing): install Debian's package libjs-dygraphs (apt-get install libjs-dygraphs)\n";
        return code(ExitStatus::bad_input);
    }
    if (!fs::is_directory(o.folder, ec)) {
        err << "simhost view: " << printable(o.folder) << ": no such folder\n";
        return code(ExitStatus::bad_input);
    }
    if (folder_kind(o.folder) == FolderKind::neither) {
        err << "simhost view: " << printable(o.folder)
            << ": neither a run's output folder (trace.csv, summary.json) nor a sweep's (results.json, sweep-state/)\n";
        return code(ExitStatus::bad_input);
    }
    // Declared outside the try because it is used to the end of the function, while a failure to
    // construct or bind becomes a message and bad_input.
    std::unique_ptr<ViewServer> server;
    try {
        server = std::make_unique<ViewServer>(ViewSettings{o.folder, o.bind, o.port, dygraphs, executable_path(), {}});
        server->bind();
    } catch (const std::exception& e) {
        err << "simhost view: " << printable(e.what()) << "\n";
        return code(ExitStatus::bad_input);
    }
    // Asked for only after bind(), since with port 0 the real port is not known before.
    const std::string url = server->url();
    // std::endl flushes, so the address shows before serve() blocks, even when out is a pipe.
    out << "simhost view: " << printable(o.folder) << " at " << url << "  (Ctrl-C to stop)" << std::endl;
    // A browser that cannot be started is only reported on err; the folder is still served.
    if (o.open) {
        if (program_on_path("xdg-open")) {
            try {
                ChildProcess browser({"xdg-open", url});
                browser.wait();
            } catch (const std::exception& e) {
                err << "simhost view: --open: " << printable(e.what()) << "\n";
            }
        } else {
            err << "simhost view: --open: no xdg-open on this machine; open the address above in a browser\n";
        }
    }
    catch_interrupts();
    bool done = false;
    std::thread watch([&] {
        while (!done && !interrupt_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        server->stop();
    });
    server->serve();
    done = true;
    watch.join();
    out << "simhost view: stopped" << std::endl;
    return code(ExitStatus::done);
}
#else
// Same signature as the real command, so the subcommand is registered and parsed alike in both
// builds and only running it differs.
int view_command(const ViewOptions&, std::ostream&, std::ostream& err)
{
    err << "simhost view: this simhost was built without Debian's libcpp-httplib-dev: install it "
           "(apt-get install libcpp-httplib-dev libjs-dygraphs) and build simhost again\n";
    return code(ExitStatus::bad_input);
}
#endif

}  // namespace

Subcommand add_view_command(CLI::App& simhost)
{
    // CLI11 keeps references to these fields and writes them during parsing, after this function
    // has returned. The callback's copy of the pointer keeps them alive; a local struct would
    // dangle.
    auto options = std::make_shared<ViewOptions>();
    auto* app = simhost.add_subcommand(
        "view", "Look at a run's or a sweep's output folder in a browser: zoom down to single steps, cursors, "
                "the sweep's cases as a table");
    app->add_option("DIR", options->folder, "The output folder of simhost run or simhost sweep")->required();
    // The range admits 0, the default, which asks for a free port.
    app->add_option("--port", options->port, "Port to listen on (default: one that is free)")
        ->check(CLI::Range(0, 65535));
    app->add_option("--bind", options->bind,
                    "Address to listen on (default 127.0.0.1, this machine only; anyone who can reach another "
                    "address and has the printed token sees the folder)");
    app->add_flag("--open", options->open, "Open the address in this machine's browser (xdg-open)");
    app->footer(VIEW_EXIT_STATUS_HELP);
    return {app, [options](std::ostream& out, std::ostream& err) { return view_command(*options, out, err); }};
}

// simhost view's server: one folder (a run's or a sweep's output) served to the page on
// one address. Every request must start with the token's path part (/TOKEN/...), compared
// in constant time; the page's files are compiled in, the charting library read from its
// Debian folder, and the folder's own files reach a request only through entry_in_folder
// (view/folder_files.h). A run's trace.bin is mapped once, or made once from its trace.csv
// when it has none (view/index_from_csv.h). What the page asks:
//   /TOKEN/                      the page
//   /TOKEN/page/NAME             its script and style
//   /TOKEN/lib/dygraph.min.js    the charting library (and dygraph.min.css)
//   /TOKEN/api/info?run=REL      what the folder (or the run in REL under it) is and holds
//   /TOKEN/api/window?run=REL&t0=&t1=&width=&columns=i,j,...   a window of a run (view/trace_window.h)
//   /TOKEN/api/at?run=REL&t=     every column's value at the row nearest to t
//   /TOKEN/api/sweep             results.json, the varied keys and where each case's traces are
//   /TOKEN/api/case?case=N       one case: values, status, message, traces, the command that reruns it
//   POST /TOKEN/api/rerun?case=N runs that command (argv, no shell) and says where the run went
//   /TOKEN/files/REL             a file of the folder (plot.png, sweep.png, results.csv ...)
#pragma once

#include <filesystem>
#include <memory>
#include <string>

struct ViewSettings {
    std::filesystem::path folder;
    std::string bind = "127.0.0.1";
    int port = 0;                       // 0: one the system picks
    std::filesystem::path dygraphs;     // the folder of dygraph.min.js
    std::filesystem::path simhost;      // this program, for reruns of a sweep's cases
    std::string token;                  // empty: a random one
};

// The folder's kind, from what it holds: a sweep's results, or a run's trace or summary.
enum class FolderKind { run, sweep, neither };
FolderKind folder_kind(const std::filesystem::path& folder);

// 32 hexadecimal digits from the system's random source.
std::string random_token();

class ViewServer {
public:
    explicit ViewServer(ViewSettings settings);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Binds the address; throws std::runtime_error when it cannot. The port bound.
    int bind();
    // http://ADDRESS:PORT/TOKEN/
    std::string url() const;
    // Serves until stop(), from any thread.
    void serve();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

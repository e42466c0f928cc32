/*
 * Serves a run or sweep folder over HTTP to a page in the browser. Each request passes the token
 * check in route, then answer picks the reply by path; helpers throw Refused to stop with a
 * status, which route turns into JSON. Names from a request reach the viewed folder through
 * entry_in_folder, relative to the canonical root. Trace indexes are opened on first use and
 * shared between requests under one mutex, which also guards the flag that lets one rerun go on at
 * a time. The caller binds first, since the address needs the port, then serves until stopped.
 */
#include "view/view_server.h"

#include "sweep/child_process.h"
#include "text/numbers.h"
#include "os/platform.h"
#include "text/csv_reader.h"
#include "view/folder_files.h"
#include "view/index_from_csv.h"
#include "view/trace_index.h"
#include "view/trace_window.h"
#include "view/view_page.h"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A request the server refuses, with its HTTP status and what to say.
struct Refused {
    int status;
    std::string message;
};

bool same_token(std::string_view given, std::string_view token)
{
    if (given.size() != token.size()) {
        return false;
    }
    // The differences are gathered without an early exit, so the work does not depend on where the
    // two words differ.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

std::string read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that did not open has its fail bit set without end-of-file and is refused. An empty
    // file sets the fail bit on text, not on in, and gives an empty string.
    if (!in && !in.eof()) {
        throw Refused{500, file.filename().string() + ": cannot read"};
    }
    return text.str();
}

// The match is by exact extension, so ".PNG" is sent as plain bytes. With the nosniff header the
// browser keeps to the type given here, which is why scenario, log and waveform files are listed
// as text.
const char* content_type(const fs::path& file)
{
    static const std::map<std::string, const char*> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".png", "image/png"},                 {".csv", "text/csv; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"}, {".toml", "text/plain; charset=utf-8"},
        {".vcd", "text/plain; charset=utf-8"}, {".log", "text/plain; charset=utf-8"}};
    const auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

double number_parameter(const httplib::Request& req, const char* name)
{
    const std::string text = req.get_param_value(name);
    double v = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A missing parameter arrives as an empty text and is refused like a malformed one. from_chars
    // accepts "inf" and "nan", so finiteness needs its own test.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
        throw Refused{400, fmt::format("parameter {}: expected a finite number", name)};
    }
    return v;
}

// Both limits are allowed values. The whole text must be used, so "12.5" is refused rather than
// read as 12.
std::int64_t whole_parameter(const httplib::Request& req, const char* name, std::int64_t low, std::int64_t high)
{
    const std::string text = req.get_param_value(name);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low || v > high) {
        throw Refused{400, fmt::format("parameter {}: expected a whole number from {} to {}", name, low, high)};
    }
    return v;
}

// A value of results.json as --set takes it: numbers in their shortest round-trip form.
std::string set_value(const json& v)
{
    if (v.is_number()) {
        return shortest(v.get<double>());
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? "true" : "false";
    }
    if (v.is_string()) {
        return v.get<std::string>();
    }
    // Null, arrays and objects end here; rerun_argv passes null for a varied key that the row does
    // not have.
    throw Refused{409, "the case has no value of one of its keys"};
}

// A word as a POSIX shell reads it back unchanged, for the command the page shows to copy.
std::string shell_word(const std::string& word)
{
    // An empty word takes the quoted path too, since it would otherwise vanish from the command
    // line.
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=./:,@%") ==
                             std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        // A quote cannot stand inside single quotes, so they are closed, an escaped quote is added
        // and they are opened again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace

// The sweep test comes first, so a folder with both results.json and a trace counts as a sweep.
// The error_code overloads make a path that cannot be examined a plain no instead of an exception.
FolderKind folder_kind(const fs::path& folder)
{
    std::error_code ec;
    if (fs::is_regular_file(folder / "results.json", ec) || fs::is_directory(folder / "sweep-state", ec)) {
        return FolderKind::sweep;
    }
    for (const char* name : {"trace.bin", "trace.partial.bin", "trace.csv", "trace.partial.csv", "summary.json",
                             "summary.partial.json"}) {
        if (fs::is_regular_file(folder / name, ec)) {
            return FolderKind::run;
        }
    }
    return FolderKind::neither;
}

// Sixteen random bytes written as 32 hex digits, which need no escaping in a URL.
std::string random_token()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the rest until the array is full.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("no random numbers from the system: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    for (const unsigned char b : bytes) {
        // Two digits for each byte, so that 5 gives "05" and the length stays the same.
        token += fmt::format("{:02x}", b);
    }
    return token;
}

// The server's state, reached by handlers that can run at the same time. The settings, root and
// port are set before serving begins; what changes while requests run is guarded by the mutex.
struct ViewServer::Impl {
    ViewSettings settings;
    fs::path root;  // canonical
    httplib::Server server;
    int port = 0;
    std::mutex mutex;                                               // indexes, rerun
    // The keys are canonical run folders. A request holds its own shared pointer, so an index
    // taken out of the map stays mapped until the last request using it is done.
    std::map<fs::path, std::shared_ptr<const TraceIndex>> indexes;  // by run folder
    // Empty until the first index made from a CSV needs it.
    fs::path scratch;  // indexes made from a trace.csv alone, removed at the end
    bool rerunning = false;

    explicit Impl(ViewSettings s) : settings(std::move(s)) {}
    ~Impl()
    {
        // Lets go of the mapped indexes before the files some of them came from are deleted.
        indexes.clear();
        if (!scratch.empty()) {
            std::error_code ec;
            fs::remove_all(scratch, ec);
        }
    }
    // The caller must hold the mutex, because this reads indexes and may set scratch.
    std::shared_ptr<const TraceIndex> index_from_trace_csv(const fs::path& run);

    void route(const httplib::Request& req, httplib::Response& res);
    void answer(std::string_view path, const httplib::Request& req, httplib::Response& res);

    fs::path run_folder(const httplib::Request& req) const;
    // Takes the mutex itself, so it must not be called with the mutex held: std::mutex cannot be
    // locked twice by one thread.
    std::shared_ptr<const TraceIndex> index_of(const fs::path& run);
    json summary_of(const fs::path& run, std::string* name = nullptr) const;
    double period_rows(const fs::path& run) const;
    json run_info(const fs::path& run);
    json sweep_info();
    json case_info(std::int64_t number);
    std::vector<std::string> rerun_argv(const json& row, std::int64_t number);
    json rerun(std::int64_t number);
    json results();
    void send_file(const fs::path& file, httplib::Response& res) const;
};

// Every request: the token first, then the route; a refusal is an error in JSON.
void ViewServer::Impl::route(const httplib::Request& req, httplib::Response& res)
{
    // Set before any return, so that refusals and redirects carry these headers too.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    const std::string_view path = req.path;
    const std::size_t slash = path.size() > 1 ? path.find('/', 1) : std::string_view::npos;
    // For "/abc/api/info" the second slash is at 4, the token given is "abc" and answer gets
    // "api/info".
    const std::string_view given = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    if (path.empty() || path[0] != '/' || !same_token(given, settings.token)) {
        res.status = 403;
        res.set_content("{\"error\": \"this address needs the token simhost view printed\"}", "application/json");
        return;
    }
    if (slash == std::string_view::npos) {
        res.status = 302;
        // The page needs the trailing slash: without it the browser would resolve relative
        // addresses against "/" and lose the token.
        res.set_header("Location", "/" + settings.token + "/");
        return;
    }
    try {
        answer(path.substr(slash + 1), req, res);
    } catch (const Refused& r) {
        res.status = r.status;
        res.set_content(json{{"error", r.message}}.dump(), "application/json");
    } catch (const std::exception& e) {
        res.status = 500;
        res.set_content(json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    }
}

// The path given here is what follows the token and its slash, so an empty one means the page
// itself.
void ViewServer::Impl::answer(std::string_view path, const httplib::Request& req, httplib::Response& res)
{
    const bool post = req.method == "POST";
    if (req.method != "GET" && !post) {
        throw Refused{405, "only GET and POST"};
    }
    // Refuses both mismatches in one test: a POST to another address, and a GET of api/rerun,
    // which would otherwise start a program from a mere link.
    if (post != (path == "api/rerun")) {
        throw Refused{405, post ? "only api/rerun takes POST" : "api/rerun takes POST"};
    }
    const auto send_json = [&](const json& j) {
        // File names and program output need not be valid UTF-8. With the replace handler dump
        // substitutes the bad bytes, where by default it would throw.
        res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    };
    if (path.empty() || path == "index.html" || path.starts_with("page/")) {
        const std::string_view name = path.empty() ? "index.html" : path.starts_with("page/") ? path.substr(5) : path;
        // Page files are looked up by exact name in the compiled-in table, so these names never
        // reach the disk. "page/x.js" looks for "x.js".
        for (const PageFile& f : page_files()) {
            if (f.name == name) {
                res.set_content(std::string(f.text), content_type(fs::path(std::string(name))));
                return;
            }
        }
        throw Refused{404, "no such page file"};
    }
    // Just these two names are matched in full, so nothing else can be asked of the library's
    // folder.
    if (path == "lib/dygraph.min.js" || path == "lib/dygraph.min.css") {
        const fs::path file = settings.dygraphs / fs::path(std::string(path.substr(4)));
        res.set_content(read_file(file), content_type(file));
        return;
    }
    if (path == "api/info") {
        const fs::path run = run_folder(req);
        // Only the viewed folder itself can answer as a sweep; one chosen with the run parameter
        // is described as a run.
        if (run == root && folder_kind(root) == FolderKind::sweep) {
            send_json(json{{"kind", "sweep"}, {"folder", root.filename().string()}});
            return;
        }
        send_json(run_info(run));
        return;
    }
    if (path == "api/window") {
        // The shared pointer is kept for the whole request, so a rerun that drops the index from
        // the map meanwhile does not unmap it here.
        const auto index = index_of(run_folder(req));
        WindowRequest w;
        w.period_rows = period_rows(run_folder(req));
        w.t0 = number_parameter(req, "t0");
        w.t1 = number_parameter(req, "t1");
        // Wider than the drawing limits on purpose of tolerance: trace_window clamps the value to
        // its own range.
        w.width = whole_parameter(req, "width", 1, 100000);
        std::istringstream list(req.get_param_value("columns"));
        for (std::string c; std::getline(list, c, ',');) {
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), n);
            // "0,3" gives columns 0 and 3, while "1,,2" fails at its empty piece. A column may be
            // repeated, but the list cannot be longer than the number of columns, which bounds the
            // size of the answer.
            if (ec != std::errc() || end != c.data() + c.size() || n >= index->columns().size() ||
                w.columns.size() >= index->columns().size()) {
                throw Refused{400, "parameter columns: expected column numbers of the trace, comma-separated"};
            }
            w.columns.push_back(n);
        }
        if (w.columns.empty()) {
            throw Refused{400, "parameter columns: expected column numbers of the trace, comma-separated"};
        }
        send_json(trace_window(*index, w));
        return;
    }
    if (path == "api/at") {
        // The temporary shared pointer lives to the end of the full expression, so the index stays
        // mapped while row_near reads it.
        send_json(row_near(*index_of(run_folder(req)), number_parameter(req, "t")));
        return;
    }
    if (path == "api/sweep") {
        send_json(sweep_info());
        return;
    }
    if (path == "api/case") {
        send_json(case_info(whole_parameter(req, "case", 0, INT64_MAX)));
        return;
    }
    if (path == "api/rerun") {
        send_json(rerun(whole_parameter(req, "case", 0, INT64_MAX)));
        return;
    }
    if (path.starts_with("files/")) {
        // Subfolders are allowed in the name, so "files/cases/3/plot.png" works; a folder is
        // refused because a regular file is asked for.
        const auto file = entry_in_folder(root, path.substr(6), FolderEntry::file);
        if (!file) {
            throw Refused{404, "no such file in the folder"};
        }
        send_file(*file, res);
        return;
    }
    throw Refused{404, "no such address"};
}

void ViewServer::Impl::send_file(const fs::path& file, httplib::Response& res) const
{
    // The library calls the provider after this function has returned, so the stream is owned by
    // the lambda through a shared pointer. Opening it here lets a failure still become a 404.
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!*in || ec) {
        throw Refused{404, "cannot read the file"};
    }
    res.set_content_provider(static_cast<std::size_t>(size), content_type(file),
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // At most 64 KiB go out in a call. The library calls again with
                                 // the next offset until the announced size is sent, so a large
                                 // trace is never held in memory whole.
                                 char buffer[65536];
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                                 const std::streamsize got = in->gcount();
                                 // Nothing could be read although bytes are still owed, for
                                 // instance because the file became shorter; false ends the
                                 // transfer.
                                 if (got <= 0) {
                                     return false;
                                 }
                                 sink.write(buffer, static_cast<std::size_t>(got));
                                 return true;
                             });
}

// run=REL: a folder under the viewed one (a sweep's case); none: the viewed folder.
fs::path ViewServer::Impl::run_folder(const httplib::Request& req) const
{
    // An empty run parameter means the same as none, which matches the empty "run" that run_info
    // reports for the viewed folder.
    if (!req.has_param("run") || req.get_param_value("run").empty()) {
        return root;
    }
    const auto folder = entry_in_folder(root, req.get_param_value("run"), FolderEntry::folder);
    if (!folder) {
        throw Refused{404, "parameter run: no such folder in the viewed folder"};
    }
    return *folder;
}

std::shared_ptr<const TraceIndex> ViewServer::Impl::index_of(const fs::path& run)
{
    // Held while an index is opened or built, so two requests for one run do not build it twice.
    // Requests for other runs wait as well.
    std::lock_guard lock(mutex);
    if (const auto it = indexes.find(run); it != indexes.end()) {
        return it->second;
    }
    for (const char* name : {"trace.bin", "trace.partial.bin"}) {
        // fs::relative resolves links first, so a trace.bin that links out of the root becomes a
        // name starting with ".." and is passed over by entry_in_folder.
        if (const auto file = entry_in_folder(root, fs::relative(run / name, root).string(), FolderEntry::file)) {
            try {
                auto index = std::make_shared<const TraceIndex>(*file);
                indexes[run] = index;
                return index;
            } catch (const TraceIndexError& e) {
                // A binary trace that is there but cannot be used ends the search with 409; the
                // CSV is not tried in its place. Failures are not stored, so the next request
                // tries again.
                throw Refused{409, e.what()};
            }
        }
    }
    if (auto index = index_from_trace_csv(run)) {
        indexes[run] = index;
        return index;
    }
    throw Refused{404, "this run has no trace.csv (output.csv = false): run it again with traces to view them"};
}

// A run with a trace.csv and no trace.bin: an index made from the CSV once, into scratch.
std::shared_ptr<const TraceIndex> ViewServer::Impl::index_from_trace_csv(const fs::path& run)
{
    for (const char* name : {"trace.csv", "trace.partial.csv"}) {
        const auto csv = entry_in_folder(root, fs::relative(run / name, root).string(), FolderEntry::file);
        if (!csv) {
            continue;
        }
        try {
            if (scratch.empty()) {
                scratch = make_private_temp_dir("simhost-view");
            }
            const fs::path index = scratch / (std::to_string(indexes.size()) + ".bin");
            index_from_csv(*csv, index);
            return std::make_shared<const TraceIndex>(index);
        } catch (const std::exception& e) {
            // Covers the temporary folder, the conversion and the opening of the result alike.
            throw Refused{409, e.what()};
        }
    }
    return nullptr;
}

// The run's summary.json (or summary.partial.json), null when it has none that reads.
json ViewServer::Impl::summary_of(const fs::path& run, std::string* name) const
{
    // The first name that exists decides: a summary.json that does not parse gives null, and the
    // partial one is not read. The name is reported even then.
    for (const char* file_name : {"summary.json", "summary.partial.json"}) {
        if (const auto file = entry_in_folder(root, fs::relative(run / file_name, root).string(), FolderEntry::file)) {
            // With exceptions turned off, bad JSON comes back as a discarded value instead of a
            // throw.
            json summary = json::parse(read_file(*file), nullptr, false);
            if (name != nullptr) {
                *name = file_name;
            }
            return summary.is_discarded() ? json() : summary;
        }
    }
    return json();
}

// The PWM period the run's plot followed, in rows of its trace; 0 when not known.
double ViewServer::Impl::period_rows(const fs::path& run) const
{
    const json summary = summary_of(run);
    // Gives null for a missing key and for a parent that is not an object, so the lookups can be
    // chained without a test at each step.
    const auto member = [](const json& j, const char* key) { return j.is_object() ? j.value(key, json()) : json(); };
    const json period = member(member(summary, "plot"), "pwm_period_steps");
    // A single key with a dot in it, not an object "output" with a member "every".
    const json every = member(member(summary, "effective_scenario"), "output.every");
    if (!period.is_number() || !every.is_number_integer() || every.get<std::int64_t>() < 1) {
        return 0.0;
    }
    // The period is in steps and a row is kept every so many steps: 400 steps with every 4th kept
    // is 100 rows.
    return period.get<double>() / every.get<double>();
}

json ViewServer::Impl::run_info(const fs::path& run)
{
    json info = {{"kind", "run"}, {"folder", run.filename().string()},
                 {"run", run == root ? std::string() : fs::relative(run, root).string()}};
    std::string summary_file;
    info["summary"] = summary_of(run, &summary_file);
    info["summary_file"] = summary_file;
    for (const char* name : {"plot.png", "plot.partial.png"}) {
        if (entry_in_folder(root, fs::relative(run / name, root).string(), FolderEntry::file)) {
            // The path is relative to the viewed folder, not to the run, so it can be used after
            // "files/" as it stands.
            info["plot"] = fs::relative(run / name, root).string();
            break;
        }
    }
    // A run without a usable trace still shows its summary and plot; the reason goes into
    // trace_error instead of failing the request.
    try {
        const auto index = index_of(run);
        json columns = json::array();
        for (std::size_t c = 0; c < index->columns().size(); ++c) {
            columns.push_back({{"column", index->columns()[c]}, {"name", index->labels()[c].first},
                               {"unit", index->labels()[c].second}});
        }
        info["columns"] = std::move(columns);
        info["rows"] = index->rows();
        if (index->rows() > 0) {
            info["t_first"] = index->value(0, 0);
            info["t_last"] = index->value(index->rows() - 1, 0);
        }
    } catch (const Refused& r) {
        info["trace_error"] = r.message;
    }
    return info;
}

json ViewServer::Impl::results()
{
    const auto file = entry_in_folder(root, "results.json", FolderEntry::file);
    if (!file) {
        throw Refused{404, "the sweep has no results.json yet (it is written when the sweep ends)"};
    }
    json r = json::parse(read_file(*file), nullptr, false);
    // The callers index "columns" and "rows" without further tests, so their shape is settled
    // here. contains is false for anything but an object.
    if (r.is_discarded() || !r.contains("columns") || !r["columns"].is_array() || !r.contains("rows") ||
        !r["rows"].is_array()) {
        throw Refused{409, "results.json: not a sweep's results"};
    }
    return r;
}

// The varied keys: results.json's columns between case and status.
std::vector<std::string> varied_keys(const json& results)
{
    std::vector<std::string> keys;
    bool after_case = false;
    for (const auto& c : results["columns"]) {
        const std::string name = c.is_string() ? c.get<std::string>() : std::string();
        if (name == "status") {
            break;
        }
        if (after_case) {
            keys.push_back(name);
        }
        // Updated after the push, so "case" itself is left out. Columns case, a, b, status, x give
        // a and b.
        after_case = after_case || name == "case";
    }
    return keys;
}

json ViewServer::Impl::sweep_info()
{
    json r = results();
    // One element for each row in the same order, null where the case kept no binary trace, so the
    // page can match them by position.
    json traces = json::array();
    for (const auto& row : r["rows"]) {
        const json number = row.is_object() ? row.value("case", json()) : json();
        std::string kept;
        if (number.is_number_integer()) {
            const std::string rel = "cases/" + std::to_string(number.get<std::int64_t>());
            if (entry_in_folder(root, rel + "/trace.bin", FolderEntry::file) ||
                entry_in_folder(root, rel + "/trace.partial.bin", FolderEntry::file)) {
                kept = rel;
            }
        }
        traces.push_back(kept.empty() ? json() : json(kept));
    }
    json info = {{"folder", root.filename().string()}, {"columns", r["columns"]}, {"rows", r["rows"]},
                 {"keys", varied_keys(r)}, {"traces", traces}};
    info["plot"] = entry_in_folder(root, "sweep.png", FolderEntry::file) ? json("sweep.png") : json();
    return info;
}

// The command that reruns a case with its traces into cases/N: the sweep's scenario and
// fixed keys as sweep-state/sweep.txt records them, and the case's values of the varied keys.
std::vector<std::string> ViewServer::Impl::rerun_argv(const json& row, std::int64_t number)
{
    const auto state = entry_in_folder(root, "sweep-state/sweep.txt", FolderEntry::file);
    if (!state) {
        throw Refused{409, "the sweep has no sweep-state/sweep.txt to take its scenario from"};
    }
    std::istringstream lines(read_file(*state));
    std::vector<std::string> argv = {settings.simhost.string(), "run"};
    std::vector<std::string> sets;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("scenario ")) {
            // The last match is taken, in case the path holds the same text. In "scenario my.toml
            // (fnv1a64 12ab)" it is at 16, and 16 - 9 = 7 characters from position 9 give
            // "my.toml".
            const std::size_t hash = line.rfind(" (fnv1a64 ");
            argv.push_back(line.substr(9, hash == std::string::npos ? std::string::npos : hash - 9));
        } else if (line.starts_with("set ")) {
            sets.push_back(line.substr(4));
        }
    }
    // The program, "run" and one scenario make three words; no scenario line, or more than one, is
    // refused.
    if (argv.size() != 3) {
        throw Refused{409, "sweep-state/sweep.txt names no scenario"};
    }
    argv.push_back("--quiet");
    // The recorded settings come first, then the case's own values, then the two output switches.
    // The words stay unquoted here; case_info quotes them for display.
    for (const std::string& key : varied_keys(results())) {
        sets.push_back(key + "=" + set_value(row.value(key, json())));
    }
    for (const std::string& set : sets) {
        argv.push_back("--set");
        argv.push_back(set);
    }
    for (const char* on : {"output.csv=true", "output.plot=true"}) {
        argv.push_back("--set");
        argv.push_back(on);
    }
    argv.push_back("-o");
    // The same cases/N folder that sweep_info and case_info look in for kept traces.
    argv.push_back((root / "cases" / std::to_string(number)).string());
    return argv;
}

json ViewServer::Impl::case_info(std::int64_t number)
{
    const json r = results();
    for (const auto& row : r["rows"]) {
        if (row.is_object() && row.value("case", json()) == json(number)) {
            json info = {{"case", number}, {"row", row}};
            const std::string rel = "cases/" + std::to_string(number);
            const bool kept = entry_in_folder(root, rel + "/trace.bin", FolderEntry::file) ||
                              entry_in_folder(root, rel + "/trace.partial.bin", FolderEntry::file);
            info["traces"] = kept ? json(rel) : json();
            // A sweep whose command cannot be rebuilt still shows the case's row; the reason goes
            // into command_error.
            try {
                std::string command;
                for (const std::string& word : rerun_argv(row, number)) {
                    if (!command.empty()) {
                        command += ' ';
                    }
                    command += shell_word(word);
                }
                info["command"] = command;
            } catch (const Refused& refused) {
                info["command_error"] = refused.message;
            }
            return info;
        }
    }
    throw Refused{404, fmt::format("no case {} in results.json", number)};
}

json ViewServer::Impl::rerun(std::int64_t number)
{
    // Comes before the flag is set, so an unknown case is refused with 404 and leaves nothing to
    // undo.
    const json info = case_info(number);
    {
        std::lock_guard lock(mutex);
        if (rerunning) {
            throw Refused{409, "a case is being run again already"};
        }
        // A flag and not a held lock marks the rerun, because index_of needs the mutex and other
        // requests go on while the case runs.
        rerunning = true;
    }
    // Clears the flag on each way out, including an exception from rerun_argv or from starting the
    // program. Its destructor locks the mutex, so the locked blocks here must end before it runs.
    struct Done {
        Impl& impl;
        ~Done()
        {
            std::lock_guard lock(impl.mutex);
            impl.rerunning = false;
        }
    } done{*this};
    // As long as the case takes (a Ctrl-C to simhost view reaches it too, in the same group).
    constexpr double NO_LIMIT_S = 1e7;
    const ProgramResult result = run_and_capture(rerun_argv(info["row"], number), NO_LIMIT_S);
    {
        std::lock_guard lock(mutex);
        std::error_code ec;
        // The next request then opens the new trace. The map's keys are canonical, hence the same
        // form here, and the entry goes whether or not the run succeeded, since the files may have
        // changed either way.
        indexes.erase(fs::canonical(root / "cases" / std::to_string(number), ec));
    }
    // A program ended by a signal does not count as a success, whatever its code says.
    const bool ok = !result.end.signaled && result.end.code == 0;
    return {{"ok", ok}, {"code", result.end.code}, {"signaled", result.end.signaled},
            {"message", result.err}, {"run", "cases/" + std::to_string(number)}};
}

ViewServer::ViewServer(ViewSettings settings) : impl_(std::make_unique<Impl>(std::move(settings)))
{
    Impl& i = *impl_;
    if (i.settings.token.empty()) {
        i.settings.token = random_token();
    }
    std::error_code ec;
    // entry_in_folder compares canonical paths by prefix, so the root has to be in that form
    // before the first request.
    i.root = fs::canonical(i.settings.folder, ec);
    if (ec || !fs::is_directory(i.root, ec)) {
        throw std::runtime_error(i.settings.folder.string() + ": not a folder");
    }
    // The reference stays valid because Impl is held by a unique pointer and does not move.
    const auto handler = [&i](const httplib::Request& req, httplib::Response& res) { i.route(req, res); };
    // Each method goes through the same handler, so the token is checked before an unsupported
    // method gets its 405.
    i.server.Get(".*", handler);
    i.server.Post(".*", handler);
    i.server.Put(".*", handler);
    i.server.Delete(".*", handler);
    i.server.Patch(".*", handler);
    i.server.Options(".*", handler);
    // Answers for whatever still escapes route, with a fixed text that needs no JSON building.
    i.server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("{\"error\": \"the server failed on this request\"}", "application/json");
    });
    // Request bodies are limited to 65536 bytes; the routes take their input from parameters.
    i.server.set_payload_max_length(1 << 16);
}

// Defined here because the unique pointer can destroy Impl only where its full type is known.
ViewServer::~ViewServer() = default;

int ViewServer::bind()
{
    Impl& i = *impl_;
    // Port 0 lets the system choose a free one. Both ways give the port in use, or a negative
    // value on failure, and url reads it afterwards.
    i.port = i.settings.port == 0 ? i.server.bind_to_any_port(i.settings.bind)
                                  : (i.server.bind_to_port(i.settings.bind, i.settings.port) ? i.settings.port : -1);
    if (i.port <= 0) {
        throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", i.settings.bind, i.settings.port,
                                             errno != 0 ? std::strerror(errno) : "refused"));
    }
    return i.port;
}

std::string ViewServer::url() const
{
    const std::string& host = impl_->settings.bind;
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}/{}/", v6 ? "[" : "", host, v6 ? "]" : "", impl_->port, impl_->settings.token);
}

void ViewServer::serve()
{
    // Blocks until stop is called, so stop has to come from another thread or a handler.
    impl_->server.listen_after_bind();
}

void ViewServer::stop()
{
    impl_->server.stop();
}

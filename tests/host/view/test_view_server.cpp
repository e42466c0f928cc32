// simhost view's server alone: what it sends of a run against trace.csv, the token, the
// checks between a request and the folder's files, and requests it must refuse and live on.
#include "view_test.h"

#include <algorithm>
#include <cmath>

namespace {

// The rows of trace.csv from the row whose time is t on, as the buckets the server sent
// start at: each bucket's min and max computed here over trace.csv.
TEST_F(ViewServerTest, DecimationKeepsEveryColumnsMinAndMaxExactly)
{
    run_simhost();
    start(dir / "run");
    const Table trace = read_table(dir / "run/trace.csv");
    // The row count is fixed by the scenario and its 10 s, so a changed step or run length stops
    // the test here, before any bucket is compared.
    ASSERT_EQ(trace.rows.size(), 16025u);
    const std::vector<std::string> names = {"in1", "out0", "out2", "out6", "iL", "event"};
    std::string columns;
    // The query names columns by their index in the header of trace.csv. The series come back in
    // the order asked, which is what lets series[s] be checked against names[s] below.
    for (const auto& n : names) {
        columns += cat(columns.empty() ? "" : ",", std::to_string(trace.index(n)));
    }
    // The whole run and a window in the middle, on panels of two widths.
    for (const auto& [t0, t1, width] : {std::tuple{0.0, 10.0, 300}, std::tuple{2.5, 7.1, 977}}) {
        const nlohmann::json w = api(cat("api/window?t0=", std::to_string(t0), "&t1=", std::to_string(t1), "&width=",
                                         std::to_string(width), "&columns=", columns))
                                     .json();
        ASSERT_TRUE(w.is_object());
        // More than one row a bucket shows that the answer really is decimated: 16025 rows on 300
        // pixels is at least 53 a bucket on average. With one row each, min and max would agree
        // trivially.
        ASSERT_GT(w["bucket_rows"].get<double>(), 1.0);
        const auto& t = w["t"];
        ASSERT_LE(t.size(), static_cast<std::size_t>(width));
        // Bucket k holds the rows from its first row's time up to the next bucket's.
        std::size_t row = w["first"].get<std::size_t>();
        // The rows are the half-open range from first to end. They must reach back to t0 or
        // before, and on to t1 or the last row of the trace.
        const std::size_t end = w["end"].get<std::size_t>();
        EXPECT_LE(trace.rows[row][0], t0);
        EXPECT_TRUE(end == trace.rows.size() || trace.rows[end - 1][0] >= t1);
        for (std::size_t k = 0; k < t.size(); ++k) {
            // An ASSERT, since every later bucket is counted on from this row and one wrong start
            // would make all that follow fail too.
            ASSERT_EQ(trace.rows[row][0], t[k].get<double>()) << "bucket " << k;
            std::size_t next = row;
            // The row with the next bucket's time belongs to that bucket, hence the strict
            // comparison. The last bucket has no successor and runs to end; testing for it first
            // keeps t[k + 1] from being read past the array.
            while (next < end && (k + 1 == t.size() || trace.rows[next][0] < t[k + 1].get<double>())) {
                ++next;
            }
            for (std::size_t s = 0; s < names.size(); ++s) {
                // The infinities give way to the first value read. A bucket without rows would
                // keep them, and no number in the JSON could equal them.
                double min = INFINITY, max = -INFINITY, sum = 0.0;
                for (std::size_t r = row; r < next; ++r) {
                    const double v = trace.at(r, names[s]);
                    min = std::min(min, v);
                    max = std::max(max, v);
                    sum += v;
                }
                const auto& series = w["series"][s];
                EXPECT_EQ(series["min"][k].get<double>(), min) << names[s] << " bucket " << k;
                EXPECT_EQ(series["max"][k].get<double>(), max) << names[s] << " bucket " << k;
                // Min and max are values picked from the rows, so they must match exactly. A mean
                // depends on the order in which its sum was rounded, so it gets a tolerance that
                // grows with the bucket's max: 2e-10 for a max of 200, and 1e-12 for one of 1 or
                // less in size.
                EXPECT_NEAR(series["mean"][k].get<double>(), sum / static_cast<double>(next - row),
                            1e-12 * std::max(1.0, std::fabs(max)));
            }
            row = next;
        }
        // The last bucket runs up to end by itself, so what this catches is an answer without
        // buckets, for which the loop above checks nothing.
        EXPECT_EQ(row, end);
    }
}

// A window of 100 steps comes as every row, the values those of trace.csv to the bit.
TEST_F(ViewServerTest, ShortWindowsAreEveryRowAsTraceCsvHasIt)
{
    run_simhost();
    start(dir / "run");
    const Table trace = read_table(dir / "run/trace.csv");
    const double t0 = trace.rows[5000][0];
    const double t1 = trace.rows[5099][0];
    char query[200];
    // 17 significant digits bring a double back unchanged. The six decimals of std::to_string
    // could move the edges off the times of rows 5000 and 5099 and so change which rows are sent.
    std::snprintf(query, sizeof query, "api/window?t0=%.17g&t1=%.17g&width=800&columns=%zu,%zu", t0, t1,
                  trace.index("iL"), trace.index("out6"));
    const nlohmann::json w = api(query).json();
    ASSERT_EQ(w["bucket_rows"], 1);
    ASSERT_EQ(w["first"], 4999);  // one row either side, for lines that reach the edges
    // The end is exclusive: 5099 is the last row asked for, 5100 its neighbour, so 5101 and 102
    // rows in all.
    ASSERT_EQ(w["end"], 5101);
    // At one row a bucket each series is a plain array of values, not the min, max and mean arrays
    // of a decimated answer.
    for (std::size_t k = 0; k < w["t"].size(); ++k) {
        const auto& row = trace.rows[4999 + k];
        EXPECT_EQ(w["t"][k].get<double>(), row[0]);
        EXPECT_EQ(w["series"][0][k].get<double>(), row[trace.index("iL")]);
        EXPECT_EQ(w["series"][1][k].get<double>(), row[trace.index("out6")]);
    }
    // A time between two rows is answered with the row before it here: 1e-9 s is tiny against the
    // step of about 6e-4 s.
    std::snprintf(query, sizeof query, "api/at?t=%.17g", trace.rows[777][0] + 1e-9);
    const nlohmann::json at = api(query).json();
    EXPECT_EQ(at["row"], 777);
    for (std::size_t c = 0; c < trace.columns.size(); ++c) {
        EXPECT_EQ(at["values"][c].get<double>(), trace.rows[777][c]) << trace.columns[c];
    }
    const nlohmann::json info = api("api/info").json();
    EXPECT_EQ(info["kind"], "run");
    EXPECT_EQ(info["rows"], 16025);
    // The name given is not the header of trace.csv, but the index is the same in both.
    EXPECT_EQ(info["columns"][trace.index("out6")]["name"], "contador");
}

// A run with a trace.csv and no trace.bin (an older simhost's, simhost.exe's) is indexed from
// its CSV into a folder of the view's own: the same answers, nothing written where it looks.
TEST_F(ViewServerTest, ARunWithTraceCsvAloneGivesTheSameAnswers)
{
    run_simhost();
    fs::create_directories(dir / "old");
    fs::copy_file(dir / "run/trace.csv", dir / "old/trace.csv");
    fs::copy_file(dir / "run/summary.json", dir / "old/summary.json");
    // A decimated window, one of about 160 rows on 500 pixels, and a single row, so that each kind
    // of answer is compared.
    const std::vector<std::string> queries = {"api/window?t0=0&t1=10&width=500&columns=2,4,13",
                                              "api/window?t0=3.1&t1=3.2&width=500&columns=2,4,13", "api/at?t=4.4"};
    std::vector<std::string> with_bin;
    start(dir / "run");
    for (const auto& q : queries) {
        with_bin.push_back(api(q).body);
    }
    // The first server has to be stopped and its thread joined before start replaces both:
    // assigning to a std::thread that is still joinable ends the process, and TearDown stops only
    // the last server.
    server->stop();
    thread.join();
    start(dir / "old");
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const Answer a = api(queries[i]);
        EXPECT_EQ(a.status, 200) << a.body;
        // The bodies are compared as text, so even the way numbers are written must not depend on
        // where the rows came from.
        EXPECT_EQ(a.body, with_bin[i]) << queries[i];
    }
    EXPECT_EQ(api("api/info").json()["rows"], 16025);
    std::vector<std::string> files;
    // Listed after the queries, when an index written beside the CSV would already be there. The
    // order of a directory_iterator is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(dir / "old")) {
        files.push_back(e.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"summary.json", "trace.csv"}));
}

// The token counts only as the whole first segment of the path. Missing, cut short, one character
// too long, in the query or in a later segment, it gives 403, for the page and the library's
// script as well.
TEST_F(ViewServerTest, EveryRequestNeedsTheToken)
{
    run_simhost();
    start(dir / "run");
    std::string near_miss = TOKEN;
    // TOKEN ends in f, so this differs in the last character alone and passes any comparison that
    // stops early.
    near_miss.back() = 'e';
    for (const std::string& path : std::vector<std::string>{
             std::string("/"), std::string("/api/info"), cat("/", near_miss, "/api/info"), cat("/", near_miss, "/"),
             cat("/", std::string(TOKEN).substr(0, 31), "/api/info"), cat("/", TOKEN, "0/api/info"),
             cat("/api/info?token=", TOKEN), cat("/x/", TOKEN, "/api/info"), cat("/", near_miss, "/files/summary.json"),
             std::string("/lib/dygraph.min.js")}) {
        const Answer a = get(path);
        EXPECT_EQ(a.status, 403) << path;
        // "kind" is a key of the api/info answer: a 403 must not carry the data in its body all
        // the same.
        EXPECT_EQ(a.body.find("\"kind\""), std::string::npos) << path;
    }
    EXPECT_EQ(api("api/info").status, 200);
    EXPECT_EQ(api("").status, 200);
    EXPECT_EQ(api("lib/dygraph.min.js").status, 200);
    EXPECT_NE(random_token(), random_token());
    EXPECT_EQ(random_token().size(), 32u);
}

TEST_F(ViewServerTest, OnlyFilesOfTheFolderAreServed)
{
    run_simhost();
    write("secret.txt", "SECRET-OUTSIDE");
    fs::create_directories(dir / "run/sub");
    std::ofstream(dir / "run/sub/inside.txt") << "INSIDE";
    // Two links lead out of the served folder, one to a file and one to the parent folder. The
    // third stays inside; its relative target is resolved from the folder the link is in.
    fs::create_symlink(dir / "secret.txt", dir / "run/out_link.txt");
    fs::create_symlink(dir, dir / "run/out_dir");
    fs::create_symlink("sub/inside.txt", dir / "run/in_link.txt");
    start(dir / "run");
    // Plain and percent-encoded dots and slashes, absolute paths, links out, NUL bytes, a
    // backslash, folders and a missing file. A dot segment is refused even where it would lead to
    // a file of the folder, as in files/./summary.json.
    for (const std::string& path : std::vector<std::string>{
             "files/../secret.txt", "files/%2e%2e/secret.txt", "files/%2E%2E%2Fsecret.txt", "files/sub/../../secret.txt",
          "files/sub%2f..%2f..%2fsecret.txt", cat("files//", (dir / "secret.txt").string()),
             cat("files/", (dir / "secret.txt").string()), cat("files/%2f", (dir / "secret.txt").string().substr(1)),
          std::string("files/out_link.txt"), std::string("files/out_dir/secret.txt"), std::string("files/sub%00.txt"),
          std::string("files/summary.json%00.png"), std::string("files/..%5csecret.txt"), std::string("files/sub"),
          std::string("files/"), std::string("files/."), std::string("files/./summary.json"),
          std::string("files/nothing.png"), std::string("files/..")}) {
        const Answer a = api(path);
        EXPECT_NE(a.status, 200) << path;
        EXPECT_EQ(a.body.find("SECRET-OUTSIDE"), std::string::npos) << path;
    }
    // Subfolders and links that stay inside are served, so the refusals above are not a blanket
    // ban on either.
    EXPECT_EQ(api("files/sub/inside.txt").body, "INSIDE");
    EXPECT_EQ(api("files/in_link.txt").body, "INSIDE");
    EXPECT_EQ(api("files/summary.json").json()["steps"], 16025);
    EXPECT_NE(api("api/info?run=../").status, 200);
    EXPECT_NE(api("api/info?run=out_dir").status, 200);
}

TEST_F(ViewServerTest, MalformedRequestsAreRefusedAndTheServerGoesOn)
{
    run_simhost();
    start(dir / "run");
    const std::string t = cat("/", TOKEN, "/");
    // send_raw closes its sending side after a request it takes for incomplete, so the server is
    // not left waiting for the rest. The NUL bytes need a std::string with an explicit length, 47
    // characters, 3 NULs and 4 for the line ends, or the literal would stop at the first NUL.
    const std::vector<std::string> raw = {
        "",
        "\r\n\r\n",
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET " + t + "api/info HTTP/9.9\r\nConnection: close\r\n\r\n",
        "GET " + t + "api/info\r\nConnection: close\r\n\r\n",
        "GET " + t + std::string(20000, 'a') + " HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET " + t + "api/nothing HTTP/1.1\r\nConnection: close\r\nX: " + std::string(100000, 'x') + "\r\n\r\n",
        "GET " + t + "%zz%%%0 HTTP/1.1\r\nConnection: close\r\n\r\n",
        "POST " + t + "api/rerun?case=0 HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nx",
        "POST " + t + "api/rerun?case=0 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        cat("GET ", t, std::string("api/nothing HTTP/1.1\r\nConnection: close\r\nHost: \0\0\0\r\n\r\n", 54)),
        std::string(1000, '\0'),
    };
    for (const std::string& request : raw) {
        const Answer a = parse_answer(send_raw(port, request));
        // Closing without an answer counts as a refusal too: parse_answer then leaves the status
        // at 0.
        EXPECT_NE(a.status, 200) << request.substr(0, 60);
    }
    // These are well-formed HTTP with bad parameters or the wrong kind of folder, so here silence
    // is not enough: each needs an error status and a JSON body that says why.
    for (const std::string& path : std::vector<std::string>{
             "api/window?t0=abc&t1=1&width=100&columns=1", "api/window?t0=0&t1=1&width=-1&columns=1",
          "api/window?t0=0&t1=1&width=100&columns=99", "api/window?t0=0&t1=1&width=100&columns=1,,2",
          "api/window?t0=nan&t1=1&width=100&columns=1", "api/window?t0=0&t1=1e999&width=100&columns=1",
          "api/window?t0=0&t1=1&width=100&columns=1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1",
          "api/window?t0=0&t1=1", "api/at?t=", "api/at", "api/case?case=x", "api/sweep", "api/rerun?case=0",
          "page/../index.html", "nothing", "api/info?run=%00"}) {
        const Answer a = api(path);
        EXPECT_GE(a.status, 400) << path;
        EXPECT_TRUE(a.json().is_object() && a.json().contains("error")) << path << ": " << a.body.substr(0, 200);
    }
    // A window backwards or outside the run is empty, not an error.
    EXPECT_EQ(api("api/window?t0=5&t1=1&width=100&columns=1").status, 200);
    EXPECT_EQ(api("api/window?t0=100&t1=200&width=100&columns=1").status, 200);
    EXPECT_EQ(api("api/info").json()["rows"], 16025);
}

}  // namespace

namespace {

// A sweep's case reruns as an argv: a value of results.json with a shell's syntax in it is
// one word of the command shown (quoted for a shell) and one argument of the run started,
// which no shell reads.
TEST_F(ViewServerTest, ACaseRerunsWithoutAShell)
{
    fs::create_directories(dir / "sweep/sweep-state");
    // Each form of shell syntax would create a file of its own, so a failure shows which one was
    // run.
    const std::string value = "x; touch PWNED $(touch PWNED2) `touch PWNED3`";
    write("sweep/results.json", nlohmann::json{{"cases", 2},
                                               {"columns", {"case", "reference.kind", "status", "message", "steps"}},
                                               {"rows",
                                                {{{"case", 0}, {"reference.kind", value}, {"status", "ok"},
                                                  {"message", ""}, {"steps", 10}},
                                                 {{"case", 1}, {"reference.kind", "step"}, {"status", "failed"},
                                                  {"message", "bad"}, {"steps", nullptr}}}}}
                                    .dump());
    // The space in the scenario's name forces quoting in the command shown, and as the file does
    // not exist the rerun ends at once.
    write("sweep/sweep-state/sweep.txt", cat("scenario ", (dir / "missing base.toml").string(),
                                             " (fnv1a64 0)\nset run.stop=0.001\naxis reference.kind: a b\n"));
    start(dir / "sweep");
    const nlohmann::json sweep = api("api/sweep").json();
    // Only the axis of sweep.txt is a key; the other columns of results.json are not.
    EXPECT_EQ(sweep["keys"], nlohmann::json::array({"reference.kind"}));
    EXPECT_EQ(sweep["traces"], nlohmann::json::array({nullptr, nullptr}));
    const nlohmann::json c = api("api/case?case=0").json();
    const std::string command = c["command"];
    EXPECT_NE(command.find("'reference.kind=x; touch PWNED $(touch PWNED2) `touch PWNED3`'"), std::string::npos)
        << command;
    EXPECT_NE(command.find(cat("'", (dir / "missing base.toml").string(), "'")), std::string::npos) << command;
    EXPECT_NE(command.find("--set run.stop=0.001"), std::string::npos) << command;
    // The fixture's get sends only GET, so the POST is written out. Its Content-Length of 0 makes
    // it a whole request to send_raw.
    const Answer rerun = parse_answer(send_raw(
        port, cat("POST /", TOKEN, "/api/rerun?case=0 HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")));
    // The status says that the rerun was carried out; how simhost itself ended is in ok and code.
    ASSERT_EQ(rerun.status, 200) << rerun.body;
    EXPECT_EQ(rerun.json()["ok"], false);  // the scenario is missing: simhost run says so, exit 2
    EXPECT_EQ(rerun.json()["code"], 2);
    // The server runs inside the test's process, so a relative touch would land in the current
    // folder, or in the sweep's if the run were started there.
    for (const char* name : {"PWNED", "PWNED2", "PWNED3"}) {
        EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
        EXPECT_FALSE(fs::exists(dir / "sweep" / name)) << name;
    }
    EXPECT_EQ(api("api/case?case=7").status, 404);
    EXPECT_EQ(api("api/info").json()["kind"], "sweep");
}

}  // namespace

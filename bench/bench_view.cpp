// simhost view on a run of 10 million steps (a trace.bin written once by the run's own
// writer, 14 columns as our controller's rl run has), through its HTTP server as the page
// asks:
//   FirstPicture   a server started on the folder, the run's description and its whole
//                  span for five panels 1500 pixels wide: what opening the run costs
//   Zoom           a window anywhere, from 100 steps to the whole run, for the same panels
//   SmallestAnswer one row's values (api/at): the floor, a request that does almost nothing
// with the ratios of the first two to the floor, and the growth of the process's own memory
// (RssAnon, the mapped file not counted) over the zooms, which stays flat.
// The file goes to SIMHOST_BENCH_DIR, or the system's temporary folder (1.2 GB).
#include "os/platform.h"
#include "traces/trace_index_writer.h"
#include "view/view_server.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t STEPS = 10'000'000;
constexpr double DT = 1.664e-7;
constexpr const char* COLUMNS_ASKED = "2,4,5,6,13";  // measured, the gates, uk, iL
constexpr int WIDTH = 1500;

double seconds_of_first_picture = 0.0;
double seconds_of_zoom = 0.0;
double seconds_of_floor = 0.0;

fs::path bench_folder()
{
    const char* d = std::getenv("SIMHOST_BENCH_DIR");
    return (d != nullptr ? fs::path(d) : fs::temp_directory_path()) / fmt::format("simhost-view-bench-{}", current_process_id());
}

long rss_anon_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::stol(line.substr(8));
        }
    }
    return 0;
}

// A run of the demo's kind: a PWM of 200 steps, a counter, a first-order current.
struct Folder {
    fs::path dir = bench_folder();
    Folder()
    {
        fs::create_directories(dir);
        const std::vector<std::string> columns = {"t",    "in0",  "in1",  "in2",  "out0", "out1", "out2",
                                                  "out3", "out4", "out5", "out6", "out7", "vab",  "iL"};
        TraceIndexWriter writer(dir / "trace.bin", columns, STEPS);
        double il = 0.0;
        for (std::int64_t k = 0; k < STEPS; ++k) {
            const double t = static_cast<double>(k) * DT;
            const double ref = t >= 1e-3 ? 1.0 : 0.0;
            const std::int64_t phase = k % 200;
            const double counter = static_cast<double>(phase < 100 ? phase : 200 - phase);
            const double uk = 10.0 * (ref - 0.1 * il);
            const double a = counter < 50 + 25 * uk ? 1.0 : 0.0;
            const double b = counter < 50 - 25 * uk ? 1.0 : 0.0;
            il = 0.99983 * il + 0.0081 * (a - b);
            const double row[] = {t, ref, 0.1 * il, 1.5e8, a, b, uk, ref, 0.1 * il, ref - 0.1 * il, counter,
                                  50 * uk, 48 * (a - b), il};
            writer.add_row(row);
        }
        writer.close();
        std::ofstream(dir / "summary.json") << R"({"steps": 10000000, "plot": {"pwm_period_steps": 200}, )"
                                               R"("effective_scenario": {"output.every": 1}})";
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Folder& folder()
{
    static Folder f;
    return f;
}

struct Served {
    std::unique_ptr<ViewServer> server;
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
    std::string prefix;
    Served()
    {
        server = std::make_unique<ViewServer>(
            ViewSettings{folder().dir, "127.0.0.1", 0, "/usr/share/javascript/dygraphs", "", "b"});
        const int port = server->bind();
        thread = std::thread([this] { server->serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        prefix = "/b/";
    }
    ~Served()
    {
        server->stop();
        thread.join();
    }
    std::size_t get(const std::string& path)
    {
        const auto r = client->Get((prefix + path).c_str());
        if (!r || r->status != 200) {
            std::abort();
        }
        return r->body.size();
    }
};

std::string window(double t0, double t1)
{
    return fmt::format("api/window?t0={}&t1={}&width={}&columns={}", t0, t1, WIDTH, COLUMNS_ASKED);
}

void FirstPicture(benchmark::State& state)
{
    folder();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Served served;
        bytes = served.get("api/info") + served.get(window(0.0, static_cast<double>(STEPS) * DT));
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void Zoom(benchmark::State& state)
{
    Served served;
    served.get(window(0.0, 1.0));
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> log_span(std::log(100.0), std::log(static_cast<double>(STEPS)));
    const long rss_before = rss_anon_kib();
    for (auto _ : state) {
        const double span = std::exp(log_span(random));
        const double first = std::uniform_real_distribution<double>(0.0, static_cast<double>(STEPS) - span)(random);
        served.get(window(first * DT, (first + span) * DT));
    }
    state.counters["rss_anon_growth_kib"] = static_cast<double>(rss_anon_kib() - rss_before);
}

void SmallestAnswer(benchmark::State& state)
{
    Served served;
    for (auto _ : state) {
        served.get("api/at?t=0.5");
    }
}

// Each benchmark's mean time per iteration, kept for the ratios at the end.
class Keep : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const double s = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string name = run.benchmark_name();
            (name.starts_with("FirstPicture") ? seconds_of_first_picture
             : name.starts_with("Zoom")       ? seconds_of_zoom
                                              : seconds_of_floor) = s;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(FirstPicture)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(Zoom)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();
BENCHMARK(SmallestAnswer)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Keep reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("first picture %.3f s (%.0f x the smallest answer), a zoom %.1f ms (%.0f x), the smallest answer %.2f ms\n",
                seconds_of_first_picture, seconds_of_first_picture / seconds_of_floor, seconds_of_zoom * 1e3,
                seconds_of_zoom / seconds_of_floor, seconds_of_floor * 1e3);
    benchmark::Shutdown();
    return 0;
}

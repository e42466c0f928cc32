/*
 * Drives one ngspice background transient so that the caller's step function runs at fixed times.
 * run() loads the circuit, starts the transient and blocks in wait(), while ngspice calls back
 * from its own thread: sync() trims solver steps towards the next target, point() runs the step
 * there and stores the source values, and source() hands those values to the solver. k_ links
 * them: raising it in point() moves the target sync() aims at and shows wait() progress. Callbacks
 * only record a stop or a failure; the caller's thread halts ngspice and turns the record into an
 * exception.
 */
#include "spice/lockstep.h"

#include "spice/ngspice.h"

#include <ngspice/sharedspice.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace {

constexpr std::size_t MAX_COMPLAINTS = 6;
constexpr double HALT_GRACE_S = 2.0;  // for a halted transient to end

// The current folder for the lifetime of this object, the one before restored after.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& folder)
    {
        // A descriptor rather than a path, so the way back does not depend on the folder's name.
        before_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // An empty folder (the parent of a bare file name) means staying put. When chdir fails, -1
        // tells the destructor that there is nothing to restore.
        if (before_ >= 0 && !folder.empty() && ::chdir(folder.c_str()) != 0) {
            ::close(before_);
            before_ = -1;
        }
    }
    ~CurrentFolder()
    {
        if (before_ >= 0) {
            if (::fchdir(before_) != 0) {
                (void)::chdir("/");
            }
            ::close(before_);
        }
    }
    // A copy would restore the folder and close the same descriptor a second time.
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    int before_ = -1;
};

// The listener for one run: its step counter, flags and stored error are not reset, so each run
// needs a new object. It keeps references to the circuit and the settings, which must outlive it.
class Lockstep final : public NgspiceListener {
public:
    Lockstep(const Circuit& circuit, const SpiceSettings& spice, double dt, std::int64_t steps, LockstepStep step)
        : circuit_(circuit), spice_(spice), dt_(dt), steps_(steps), step_(step), held_(spice.sources.size(), 0.0),
          probes_(spice.probes.size(), 0.0), probe_index_(spice.probes.size(), -1),
          minus_index_(spice.probes.size(), -1)
    {
    }

    LockstepCounts counts() const { return counts_; }

    void run()
    {
        Ngspice& ng = Ngspice::process();
        ng.attach(*this);
        // Detaches on every way out of run(), exceptions included, so that ngspice holds no
        // listener that has been destroyed.
        struct Detach {
            Ngspice& ng;
            Lockstep& l;
            ~Detach() { ng.detach(l); }
        } detach{ng, *this};
        {
            // A relative .include or .lib is the netlist's folder's, as it would be for ngspice
            // reading the file itself.
            const CurrentFolder netlist_folder(circuit_.file.parent_path());
            read_circuit(ng);
        }
        // Text collected while reading decides: one complaint containing "error" stops the run
        // here, while other stderr lines are kept and only quoted if a later failure is reported.
        if (exited_ || has_error_text()) {
            throw SpiceError(describe("ngspice cannot read the netlist"));
        }
        // Step 0's outputs start at its point: a breakpoint there, known before the solver
        // reaches it (one set on arriving, so soon after the start's own, is not kept).
        ng.breakpoint(FIRST_POINT * dt_);
        // Returns while the transient runs on in ngspice's thread; from here the callbacks and
        // wait() work side by side.
        ng.command("bg_run");
        wait(ng);
        if (!exited_) {
            ng.command("destroy all");  // the run's vectors: a next run in this process starts flat
            ng.command("remcirc");
        }
        // The most specific cause goes first. A step that threw, a hang and a missing probe also
        // leave k_ below steps_, so the general "stopped" message further down would hide them if
        // it were tested earlier.
        if (error_) {
            std::rethrow_exception(error_);
        }
        if (hung_) {
            throw SpiceError(describe(fmt::format("ngspice made no step for the spice.watchdog of {} s at t = {:.6g} s "
                                                  "(before step {}): taken as hung",
                                                  spice_.watchdog, last_t_, k_.load())));
        }
        if (!missing_.empty()) {
            throw SpiceError(describe(missing_));
        }
        // The last step is steps - 1, one dt before the transient's end, so a complete run leaves
        // k_ equal to steps_. Anything less means ngspice gave up on the way, whatever it said.
        if (k_.load() < steps_) {
            throw SpiceError(describe(fmt::format("the transient stopped at t = {:.6g} s, before step {} of {}", last_t_,
                                                  k_.load(), steps_)));
        }
    }

    void text(const char* line) override
    {
        std::string_view s(line);
        const bool is_error = s.starts_with("stderr ");
        if (s.starts_with("stdout ") || is_error) {
            // Both prefixes are 7 characters long, the space included.
            s.remove_prefix(7);
        }
        if (!is_error || s.empty() || s.find_first_not_of(' ') == std::string_view::npos) {
            return;
        }
        if (halted_.load(std::memory_order_relaxed)) {
            return;  // what ngspice says of the halt itself
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        // Keeps the first six distinct messages: a warning repeated at many points takes one
        // place, and the earliest, usually nearest the cause, are not pushed out.
        if (complaints_.size() < MAX_COMPLAINTS && std::find(complaints_.begin(), complaints_.end(), s) == complaints_.end()) {
            complaints_.emplace_back(s);
        }
    }

    // Nothing is taken from the vector list; find_vectors() gets its indices from the first
    // point's values.
    void vectors(const vecinfoall&) override {}

    // Called for each accepted point. Most of the work happens only when the point lies on step
    // k's target; points between targets are counted and passed over.
    void point(const vecvaluesall& values) override
    {
        if (stopping_.load(std::memory_order_relaxed)) {
            return;
        }
        // A negative index marks the first point, where the probes are looked up once. If a probe
        // is missing the index may already be set, but the stop flag keeps later points from
        // getting this far.
        if (scale_index_ < 0 && !find_vectors(values)) {
            request_stop();
            return;
        }
        const double t = values.vecsa[scale_index_]->creal;
        last_t_ = t;
        ++counts_.accepted;
        // The cap on the step after an edge ends with the next accepted point. A rejected attempt
        // does not come through here, so its retry is still capped.
        after_edge_ = false;
        const std::int64_t k = k_.load(std::memory_order_relaxed);
        // After the last step the transient still runs to its end time with the sources held.
        if (k >= steps_) {
            return;
        }
        const double tk = target(k);
        // Step 0 is measured against its own small target. With dt = 1e-6 s the target is 1e-10 s
        // and the tolerance 1e-16 s; later steps allow 1e-12 s, which would be 1% of step 0's
        // target.
        const bool landed = std::fabs(t - tk) <= (k == 0 ? LANDING * tk : LANDING * dt_);
        if (!landed) {
            // A point before the target is an ordinary solver step. One beyond it means step k can
            // no longer run at its time, so the run ends instead of skipping it.
            if (t > tk) {
                missing_ = fmt::format("the transient went past t = {} s (step {}) to {} s", tk, k, t);
                request_stop();
            }
            return;
        }
        for (std::size_t i = 0; i < probes_.size(); ++i) {
            probes_[i] = values.vecsa[probe_index_[i]]->creal;
            // A two-node probe v(a,b) is the difference of two vectors; the index stays -1 for one
            // node or for ground.
            if (minus_index_[i] >= 0) [[unlikely]] {
                probes_[i] -= values.vecsa[minus_index_[i]]->creal;
            }
        }
        bool edge = false;
        in_step_.store(true, std::memory_order_relaxed);  // the library's time is not ngspice's
        // An exception must not unwind through ngspice's C frames, so it is kept here and thrown
        // again by run() in the caller's thread.
        try {
            edge = step_.step(step_.context, k, t, probes_.data(), held_.data());
        } catch (...) {
            in_step_.store(false, std::memory_order_relaxed);
            error_ = std::current_exception();
            request_stop();
            return;
        }
        in_step_.store(false, std::memory_order_relaxed);
        // Raised only after the step has filled held_, and not when it throws, so k_ counts
        // completed steps.
        k_.store(k + 1, std::memory_order_relaxed);
        if (edge) {
            // Not at step 0's point, FIRST_POINT dt after the start's own breakpoint: one so
            // close after it leaves the solver no step it accepts.
            if (k > 0) {
                Ngspice::process().breakpoint(t);
            }
            // Set for step 0 too, which gets no breakpoint: the short first step is then all that
            // softens its edge.
            after_edge_ = true;
        }
    }

    // The time argument is ignored, since a value holds until the next step replaces it. Before
    // step 0 has run the value is 0, and a name not in spice.sources gets 0 as well.
    double source(const char* name, double) override
    {
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (std::strcmp(name, spice_.sources[i].name.c_str()) == 0) {
                return held_[i];
            }
        }
        return 0.0;
    }

    // Adjusts the size of the step that starts at t. delta is only ever made smaller, so the
    // solver's own error control still sets the upper limit.
    void sync(double t, double& delta, bool redo, int loc) override
    {
        counts_.rejected += redo ? 1 : 0;
        if ((loc == 1 && !redo) || stopping_.load(std::memory_order_relaxed)) {
            return;  // a converged point, or nothing more to land on
        }
        const std::int64_t k = k_.load(std::memory_order_relaxed);
        if (k >= steps_) {
            return;
        }
        const double remaining = target(k) - t;
        // The target is already reached but its step has not run yet; point() decides whether that
        // was a landing or an overshoot.
        if (remaining <= 0.0) {
            return;
        }
        // Comes before the landing rules so that they work on the capped size: with dt = 1e-6 s,
        // at most 1e-8 s.
        if (after_edge_) {
            delta = std::min(delta, EDGE_STEP * dt_);
        }
        // With 1e-6 s remaining, a delta of 3e-6 becomes 1e-6 and lands, 0.7e-6 becomes 0.5e-6 and
        // leaves an equal second half, and 0.4e-6 stays. The 1e-9 margin lets a delta that is
        // short only by rounding land instead of being halved.
        if (delta >= remaining * (1.0 - 1e-9)) {
            delta = remaining;
        } else if (delta > remaining / 2.0) {
            delta = remaining / 2.0;
        }
    }

    void exited(int) override
    {
        // Set before finish() wakes wait(), so that run() sees it and sends ngspice no more
        // commands. An exit while the netlist is being read ends up here too.
        exited_ = true;
        request_stop();
        finish();
    }

    void background_ended(bool ended) override
    {
        // Also called with false, when the background thread starts; only the end counts.
        if (ended) {
            finish();
        }
    }

private:
    // Where step k runs: t_k, and step 0 at its first point, FIRST_POINT dt after the start.
    double target(std::int64_t k) const { return k == 0 ? FIRST_POINT * dt_ : static_cast<double>(k) * dt_; }

    // Matches probe names with the vectors of the first point and stores their positions for later
    // points. On failure missing_ holds the message that run() throws.
    bool find_vectors(const vecvaluesall& values)
    {
        std::string names;
        for (int i = 0; i < values.veccount; ++i) {
            const vecvalues& v = *values.vecsa[i];
            if (v.is_scale) {
                scale_index_ = i;
            }
            for (std::size_t p = 0; p < probe_index_.size(); ++p) {
                if (spice_.probes[p].vector == v.name) {
                    probe_index_[p] = i;
                }
                if (spice_.probes[p].minus == v.name) {
                    minus_index_[p] = i;
                }
            }
        }
        for (std::size_t p = 0; p < probe_index_.size(); ++p) {
            // v(a,0) is v(a): ground is no vector.
            const bool minus_missing = !spice_.probes[p].minus.empty() && spice_.probes[p].minus != "0" && minus_index_[p] < 0;
            if (probe_index_[p] < 0 || minus_missing) {
                missing_ = fmt::format("{}: the circuit has no vector {} (\"{}\")", spice_.probes[p].origin,
                                       probe_index_[p] < 0 ? spice_.probes[p].vector : spice_.probes[p].minus,
                                       spice_.probes[p].written);
                return false;
            }
        }
        if (scale_index_ < 0) {
            missing_ = "ngspice sent no time with its points";
            return false;
        }
        return true;
    }

    // Only raises the flag and wakes wait(), which gives the halt from the caller's thread;
    // ngspice's own thread cannot wait for itself to stop.
    void request_stop()
    {
        stopping_.store(true, std::memory_order_relaxed);
        const std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }

    void finish()
    {
        // The flag changes under the lock, so wait() cannot miss it between testing finished_ and
        // going to sleep.
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        cv_.notify_all();
    }

    // ngspice reads the circuit, and what it includes, in a thread of its own for at most the
    // watchdog's time: a read that blocks (an .include of a pipe waits for what writes to it)
    // is taken as hung, and the process that has ngspice in it is ended.
    void read_circuit(Ngspice& ng)
    {
        // Shared between both threads: after a timeout the reader may still write here when
        // read_circuit() has long returned.
        struct Reading {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
            std::exception_ptr error;
        };
        const auto reading = std::make_shared<Reading>();
        // The lines are copied into the thread for the same reason: the caller's circuit may be
        // gone while a blocked read goes on.
        std::thread reader([reading, &ng, lines = circuit_.lines] {
            try {
                ng.circuit(lines);
            } catch (...) {
                // An exception leaving the thread's function would end the process, so it is
                // carried over and thrown again after the join.
                reading->error = std::current_exception();
            }
            const std::lock_guard<std::mutex> lock(reading->mutex);
            reading->done = true;
            reading->cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(reading->mutex);
        if (!reading->cv.wait_for(lock, std::chrono::duration<double>(spice_.watchdog), [&] { return reading->done; })) {
            lock.unlock();
            // Destroying a thread that is neither joined nor detached terminates the program, and
            // joining this one could block for ever.
            reader.detach();
            throw SpiceHung(fmt::format("{}: ngspice did not finish reading the netlist within the spice.watchdog of {} s "
                                        "(an .include of a pipe or a device waits for what writes to it): taken as hung",
                                        circuit_.file.string(), spice_.watchdog));
        }
        lock.unlock();
        reader.join();
        if (reading->error) {
            std::rethrow_exception(reading->error);
        }
    }

    // Until the background transient has ended: halted when a step asked to stop, and when
    // it makes no step for the watchdog's time.
    void wait(Ngspice& ng)
    {
        using clock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> lock(mutex_);
        // Differs from any real step number, so the first pass starts the watchdog's clock.
        std::int64_t seen = -1;
        auto last_progress = clock::now();
        bool halted = false;
        auto halt = [&] {
            // Set before the command, so that text() already drops what the halt itself prints.
            halted_.store(true, std::memory_order_relaxed);
            // The lock is released during the halt because text() and finish() take the same mutex
            // while ngspice is stopping; holding it could block both sides.
            lock.unlock();
            ng.command("bg_halt");
            lock.lock();
            halted = true;
        };
        while (!finished_) {
            // Wakes at least every 50 ms, as the watchdog has to be checked even when no callback
            // signals.
            cv_.wait_for(lock, std::chrono::milliseconds(50));
            if (finished_) {
                break;
            }
            if (stopping_.load(std::memory_order_relaxed) && !halted) {
                halt();
                continue;
            }
            const std::int64_t k = k_.load(std::memory_order_relaxed);
            // A step that has not returned is the library's (simhost's --timeout ends it).
            if (k != seen || in_step_.load(std::memory_order_relaxed)) {
                seen = k;
                // Progress means a completed step, not an accepted point: a solver creeping along
                // in tiny steps without reaching the next target is also taken as hung.
                last_progress = clock::now();
            } else if (!halted && std::chrono::duration<double>(clock::now() - last_progress).count() > spice_.watchdog) {
                hung_ = true;
                stopping_.store(true, std::memory_order_relaxed);
                halt();
                // If ngspice ends within the grace time, run() cleans up and reports a plain
                // SpiceError; otherwise SpiceHung leaves at once, without sending further
                // commands.
                if (!cv_.wait_for(lock, std::chrono::duration<double>(HALT_GRACE_S), [&] { return finished_; })) {
                    // describe() locks mutex_ itself and the mutex is not recursive. The message
                    // gives k and no time, because last_t_ is not atomic and the transient may
                    // still be writing it.
                    lock.unlock();
                    throw SpiceHung(describe(fmt::format(
                        "ngspice made no step for the spice.watchdog of {} s (before step {}) and did not stop when "
                        "halted",
                        spice_.watchdog, k)));
                }
            }
        }
    }

    bool has_error_text()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(complaints_.begin(), complaints_.end(), [](const std::string& c) {
            std::string lower(c);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
            return lower.find("error") != std::string::npos;
        });
    }

    // "NETLIST:LINE: what; ngspice: its messages (line: TEXT)".
    std::string describe(const std::string& what)
    {
        // Copied under the lock so that the message is built without it. Callers must not hold
        // mutex_.
        std::vector<std::string> complaints;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            complaints = complaints_;
        }
        std::size_t line = 0;
        std::string said;
        for (const std::string& c : complaints) {
            said += (said.empty() ? "" : "; ") + c;
            // The first complaint that names a line decides the location; later ones are only
            // quoted.
            if (line == 0) {
                line = line_named(c);
            }
        }
        std::string where = line != 0 ? circuit_line_origin(circuit_, line) : circuit_.file.string();
        std::string message = where + ": " + what;
        if (!said.empty()) {
            message += "; ngspice: " + said;
        }
        if (line != 0 && line <= circuit_.lines.size()) {
            message += " (line " + std::to_string(line) + ": " + circuit_.lines[line - 1] + ")";
        }
        for (const std::string& c : complaints) {
            message += gate_default_off_hint(c);
        }
        return message;
    }

    // A node ngspice finds floating that is a gate's default node, the gate's source off
    // because [spice.sources] is given (that table is then the whole mapping) and no source of
    // simhost's drives it: what turned it off and how to keep it. Empty otherwise.
    std::string gate_default_off_hint(const std::string& complaint) const
    {
        static const std::regex by_node(R"re((?:check node|trouble with node) "?([^\s"]+)"?)re", std::regex::icase);
        std::smatch m;
        if (!std::regex_search(complaint, m, by_node)) {
            return {};
        }
        std::string node = m[1].str();
        std::transform(node.begin(), node.end(), node.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // A node that an active source drives floats for some other reason, so there is no hint.
        for (const SpiceSource& s : spice_.sources) {
            if (!s.name.empty() && (s.node_pos == node || s.node_neg == node)) {
                return {};
            }
        }
        // The first two entries of spice.sources are taken as gate_a and gate_b. An empty name
        // marks a source that is off, and the origin text shows that its node was the default and
        // not chosen by the user.
        for (std::size_t g = 0; g < 2 && g < spice_.sources.size(); ++g) {
            const SpiceSource& gate = spice_.sources[g];
            const std::string key = g == 0 ? "gate_a" : "gate_b";
            if (node == key && gate.name.empty() && gate.origin == "default spice." + key) {
                const std::string out = "out" + std::to_string(gate.output);
                return fmt::format("; node {} is the default node of the source of spice.{}, which [spice.sources] turns "
                                   "off: map the output there ({} = \"{}\") or give spice.{} = \"{}\" to keep it",
                                   node, key, out, node, key, node);
            }
        }
        return {};
    }

    // The circuit's line that ngspice's message names: by number, by node or by instance.
    std::size_t line_named(const std::string& c) const
    {
        // A number is the most direct reference and is tried first: "line no. 12" gives 12.
        // "trouble with dmod-instance D1" is looked up as element d1, and "check node OUT" as node
        // out; lower case, because the circuit's words are stored that way. 0 means no line was
        // found.
        static const std::regex by_number(R"re((?:line no\.|on line|line) (\d+))re", std::regex::icase);
        static const std::regex by_node(R"re((?:check node|trouble with node) "?([^\s"]+)"?)re", std::regex::icase);
        static const std::regex by_instance(R"re(trouble with ([^\s"]+)-instance ([^\s"]+))re", std::regex::icase);
        std::smatch m;
        auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
            return s;
        };
        if (std::regex_search(c, m, by_number)) {
            return std::stoul(m[1].str());
        }
        if (std::regex_search(c, m, by_instance)) {
            return line_of_element(circuit_, lower(m[2].str()));
        }
        if (std::regex_search(c, m, by_node)) {
            return line_of_node(circuit_, lower(m[1].str()));
        }
        return 0;
    }

    const Circuit& circuit_;
    const SpiceSettings& spice_;
    const double dt_;
    const std::int64_t steps_;
    const LockstepStep step_;
    // In the order of spice.sources; written by the step in point() and read by source().
    std::vector<double> held_;
    std::vector<double> probes_;
    std::vector<int> probe_index_;
    std::vector<int> minus_index_;  // v(a,b): b's, else -1
    int scale_index_ = -1;
    std::atomic<std::int64_t> k_{0};  // the next step
    double last_t_ = 0.0;             // the last accepted point
    bool after_edge_ = false;
    // Set when no more steps are to run; halted_ follows once wait() really gives the halt, and
    // from then on messages are dropped.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> in_step_{false};
    std::atomic<bool> halted_{false};
    std::exception_ptr error_;
    std::string missing_;  // a probe the circuit lacks, a step passed over
    std::atomic<bool> exited_{false};
    // Written and read only in the caller's thread, by wait() and run(), so it needs no atomic.
    bool hung_ = false;
    LockstepCounts counts_;

    // Guards finished_ and complaints_.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    std::vector<std::string> complaints_;
};

}  // namespace

LockstepCounts run_lockstep(const Circuit& circuit, const SpiceSettings& spice, double dt, std::int64_t steps,
                            LockstepStep step)
{
    Lockstep lockstep(circuit, spice, dt, steps, step);
    // Throws on any failure, so the counts are returned only for a run that completed all its
    // steps.
    lockstep.run();
    return lockstep.counts();
}

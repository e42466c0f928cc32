#include "sweep/local_engine.h"

#include "os/interrupt.h"
#include "scenario/scenario.h"
#include "sweep/case_template.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// A safety margin over the case's own --timeout for simhost itself: past it the case's
// process is killed and the case is a timeout.
constexpr double PROCESS_GRACE_S = 10.0;

// After an interrupt, how long a case has to stop by itself once sent SIGTERM (its run ends
// its library side 1 s after the request, then writes what it kept) before SIGKILL ends
// what is left of its process group; and how long after that the sweep reads what its
// pipes still bring (a process of the library's that left the group may hold them open).
constexpr double STOP_GRACE_S = 2.0;
constexpr double KILLED_READ_S = 2.0;

struct Running {
    std::int64_t case_number = 0;
    int slot = 0;
    CaseCommand command;
    std::unique_ptr<ChildProcess> child;
    Clock::time_point start;
    std::uint64_t replacements = 0;  // of the sweep's files, when it started
    std::size_t heard = 0;           // of its stderr: what was passed on, or was there before it ran a while
};

// A case's run has been going this long before what it says on stderr is passed on: its
// warnings come at its start, its notice of a library stuck in a call after 3 s.
constexpr double SAID_AFTER_S = 2.0;

// The whole lines a running case wrote on stderr since the last look, once it has run a while.
void pass_on_what_it_said(Running& r, double age, const std::function<void(std::int64_t, const std::string&)>& said)
{
    const std::string& err = r.child->err();
    r.heard = std::min(r.heard, err.size());  // only its end is kept
    const auto end = err.rfind('\n');
    if (end == std::string::npos || end + 1 <= r.heard) {
        return;
    }
    if (age >= SAID_AFTER_S) {
        for (std::size_t from = r.heard; from <= end;) {
            const std::size_t line_end = err.find('\n', from);
            std::string line = err.substr(from, line_end - from);
            if (line.rfind("simhost run: ", 0) == 0) {
                line.erase(0, 13);
            }
            if (!line.empty()) {
                said(r.case_number, line);
            }
            from = line_end + 1;
        }
    }
    r.heard = end + 1;
}

// Looks at the sweep's files again, if it watches them: true once one has changed.
bool inputs_changed(const CasePlan& plan)
{
    if (plan.inputs == nullptr) {
        return false;
    }
    plan.inputs->look();
    return !plan.inputs->changed().empty();
}

// Where the cases start: forked from a template process of their worker's, or each in a fresh
// process when they cannot be (said once, with why).
class CaseStarter {
public:
    CaseStarter(const CasePlan& plan, std::size_t workers) : plan_(plan), templates_(workers)
    {
        const std::vector<std::string> keys = plan.space->keys();
        if (plan.fresh_process) {
            why_fresh_ = "--fresh-process";
        } else if (std::find(keys.begin(), keys.end(), "plant.kind") != keys.end()) {
            why_fresh_ = "the sweep varies plant.kind (a netlist plant's cases run in fresh processes)";
        }
    }

    ~CaseStarter()
    {
        for (auto& t : templates_) {
            if (t) {
                t->end();  // all at once, then each waited for
            }
        }
    }
    CaseStarter(const CaseStarter&) = delete;
    CaseStarter& operator=(const CaseStarter&) = delete;

    std::unique_ptr<ChildProcess> start(int slot, const std::vector<std::string>& argv)
    {
        if (why_fresh_.empty() && !started_) {
            started_ = true;  // every worker's at once: they load side by side
            for (auto& t : templates_) {
                t = std::make_unique<CaseTemplate>(plan_);
            }
        }
        std::unique_ptr<ChildProcess> child;
        if (why_fresh_.empty()) {
            CaseTemplate& t = *templates_[static_cast<std::size_t>(slot)];
            child = t.fork_case(argv);
            if (!child && !t.why_fresh().empty()) {
                say(t.why_fresh());
            }
        } else {
            say(why_fresh_);
        }
        return child ? std::move(child) : std::make_unique<ChildProcess>(argv, true);  // its group: what it starts ends with it
    }

private:
    void say(const std::string& why)
    {
        if (!said_ && plan_.notice) {
            plan_.notice("each case runs in a fresh process: " + why);
        }
        said_ = true;
    }

    const CasePlan& plan_;
    std::vector<std::unique_ptr<CaseTemplate>> templates_;
    std::string why_fresh_;  // for the whole sweep
    bool started_ = false;
    bool said_ = false;
};

}  // namespace

CasesEnd run_cases(const CasePlan& plan, const NextCase& next_case, int jobs,
                   const std::function<std::string(int slot)>& worker, const std::function<void(const CaseResult&)>& done,
                   const std::function<void(std::int64_t, const std::string&)>& not_run, CaseProgress* progress,
                   const std::function<void(std::int64_t, const std::string&)>& said)
{
    std::vector<bool> slot_busy(static_cast<std::size_t>(std::max(1, jobs)), false);
    CaseStarter starter(plan, slot_busy.size());  // outlives the cases it started
    std::vector<std::unique_ptr<Running>> running;
    bool stopping = false;     // interrupted: the cases running are stopped
    std::optional<Clock::time_point> stopped_at;  // when the interrupt sent them SIGTERM
    bool killed = false;                          // and then SIGKILL, STOP_GRACE_S later
    bool host_failed = false;  // a case could not write its files: no case starts any more
    bool changed = false;      // a file the cases read changed: no case starts, none running gives a result
    bool more = true;  // next_case has not said "no more" yet
    auto finish = [&](CaseResult r, int slot, Clock::time_point start) {
        r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
        r.worker = worker(slot);
        done(r);
        if (progress != nullptr) {
            progress->add(r.status == "ok");
        }
    };
    while (true) {
        if (!stopping && interrupt_requested()) {
            stopping = true;
            stopped_at = Clock::now();
            for (auto& r : running) {
                r->child->kill(SIGTERM);
            }
        }
        const double since_stop = stopped_at ? std::chrono::duration<double>(Clock::now() - *stopped_at).count() : 0.0;
        if (stopped_at && !killed && since_stop > STOP_GRACE_S) {
            killed = true;  // a case deaf to SIGTERM, or stuck: ended with its group
            for (auto& r : running) {
                r->child->kill(SIGKILL);
            }
        }
        while (!stopping && !host_failed && !changed && more && running.size() < slot_busy.size()) {
            if (inputs_changed(plan)) {
                changed = true;
                break;
            }
            const std::optional<std::int64_t> c = next_case();
            if (!c) {
                more = false;
                break;
            }
            auto r = std::make_unique<Running>();
            r->case_number = *c;
            r->slot = static_cast<int>(std::find(slot_busy.begin(), slot_busy.end(), false) - slot_busy.begin());
            r->start = Clock::now();
            r->replacements = plan.inputs != nullptr ? plan.inputs->replacements() : 0;
            try {
                r->command = case_command(plan, r->case_number);
            } catch (const ScenarioError& e) {
                CaseResult failed;
                failed.case_number = r->case_number;
                failed.status = "failed";
                failed.message = e.what();
                finish(failed, r->slot, r->start);
                continue;
            }
            if (const std::string busy = case_folder_busy(plan, r->case_number); !busy.empty()) {
                not_run(r->case_number, busy);  // its run would be refused
                continue;
            }
            r->child = starter.start(r->slot, r->command.argv);
            slot_busy[static_cast<std::size_t>(r->slot)] = true;
            running.push_back(std::move(r));
        }
        if (running.empty()) {
            break;
        }
        std::vector<ChildProcess*> children;
        for (auto& r : running) {
            children.push_back(r->child.get());
        }
        poll_children(children, 200);
        for (std::size_t i = 0; i < running.size();) {
            Running& r = *running[i];
            const double age = std::chrono::duration<double>(Clock::now() - r.start).count();
            if (plan.timeout > 0.0 && age > plan.timeout + PROCESS_GRACE_S) {
                r.child->kill(SIGKILL);
            }
            if (plan.timeout <= 0.0 && said) {
                pass_on_what_it_said(r, age, said);
            }
            if (killed && since_stop > STOP_GRACE_S + KILLED_READ_S) {
                r.child->stop_reading();  // what still holds its pipes is not its process
            }
            if (r.child->reading()) {
                ++i;
                continue;
            }
            const ChildEnd end = r.child->wait();
            const double wall_s = std::chrono::duration<double>(Clock::now() - r.start).count();
            CaseOutcome o = case_outcome(plan, r.command, r.case_number, end, r.child->out(), r.child->err(), wall_s);
            changed = changed || inputs_changed(plan);
            const bool replaced = plan.inputs != nullptr && plan.inputs->replacements() != r.replacements;
            if (o.kind == CaseOutcome::ended && replaced && !changed) {
                // It may have loaded the file while it was written.
                o = {CaseOutcome::not_run, {}, "a file it read was replaced while it ran"};
            }
            if (changed && o.kind != CaseOutcome::interrupted) {
                // It may have run another file than the record names: no result, and the
                // sweep's end says why.
            } else if (o.kind == CaseOutcome::interrupted || (stopping && o.kind == CaseOutcome::ended)) {
                stopping = true;  // a case stopped by the interrupt: its end is no result
            } else if (o.kind == CaseOutcome::ended) {
                finish(std::move(o.result), r.slot, r.start);
            } else {
                host_failed = host_failed || o.kind == CaseOutcome::host_failed;
                not_run(r.case_number, o.why);
            }
            slot_busy[static_cast<std::size_t>(r.slot)] = false;
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (progress != nullptr) {
            progress->draw();
        }
    }
    return stopping      ? CasesEnd::interrupted
           : changed     ? CasesEnd::input_changed
           : host_failed ? CasesEnd::host_failed
                         : CasesEnd::complete;
}

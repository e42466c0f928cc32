// A sweep worker's template process: a simhost started once for the worker, which has read the
// sweep's scenario and loaded its library (library/preloaded_library.h) and never called it,
// and forks each case from itself, one case ahead: the next case's process is forked while a
// case runs and waits for its arguments, so that a case does not wait for its fork. The fork
// goes on as `simhost run` with the case's arguments would in a process of its own: a process
// group of its own, its stdout and stderr the worker's pipes, stdin /dev/null, the signal
// handlers, mask and floating-point control simhost starts with, no descriptor of the
// template's (those the template was started with, as a fresh run has them); its library side takes the preloaded
// library instead of loading it, with what the load did to the process. A case's crash or
// timeout ends that case's process alone; the template waits for the next case.
//
// The template says at its start whether its cases can be forked; when they cannot, the
// worker runs each case in a fresh process (`simhost run`, as with --fresh-process): a
// netlist plant, a Windows DLL, a library that started a thread, kept a file open, moved the
// working folder or changed the environment while loading, a library or scenario that does not
// load (the fresh run says why), or a template that ended.
//
// The template and the worker speak over a socket pair (the template's fd 3), one message a
// datagram: the worker sends "run" with the case's arguments and its two pipes, then "wait"
// once the pipes have closed; the template answers "ready" or "fresh WHY" at its start,
// "started PID" (or "failed ERRNO") and "ended STATUS" (the raw wait status). It reaps a case
// only when asked, so that its process group is there to signal until the worker knows its end.
// Linux only.
#pragma once

#include "sweep/case_runner.h"
#include "sweep/child_process.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The hidden first argument that makes simhost a template: simhost --case-template SCENARIO
// [--set KEY=VALUE]... [--no-preload], with the socket as fd 3. With --no-preload (a sweep that
// varies module.library) the template loads no library: each case's run loads its own, as a
// fresh run does, and the fork saves the start of simhost alone.
inline constexpr const char* CASE_TEMPLATE_ARGUMENT = "--case-template";

// simhost's main without this check, for one command line: what a forked case runs.
using SimhostMain = std::function<int(int argc, char** argv)>;
// Makes that main, once in the template before any case is forked: what it builds (simhost's
// command line and its subcommands) each case finds built.
using MakeSimhostMain = SimhostMain (*)();

// When argv[1] is CASE_TEMPLATE_ARGUMENT, this process serves cases until the worker closes
// the socket, and then ends (without exit handlers: its library was loaded and never
// called); otherwise it returns at once.
void serve_cases_if_template(int argc, char** argv, MakeSimhostMain make_main);

class CaseTemplate {
public:
    // How long the worker waits for the template to say whether its cases can be forked: a
    // library that takes longer to load (or hangs while loading) runs in fresh processes.
    static constexpr double LOAD_WAIT_S = 5.0;
    // How long the worker gives a template that served its cases to end by itself, once the
    // socket has closed.
    static constexpr double END_WAIT_S = 1.0;

    // Starts the template for the plan's cases: the scenario with [set], the command line's
    // --set and every axis at its first value.
    explicit CaseTemplate(const CasePlan& plan);
    ~CaseTemplate();  // ends the template
    // Tells the template to end, without waiting for it: the worker's templates end side by
    // side when each is told before the first is waited for.
    void end();
    CaseTemplate(const CaseTemplate&) = delete;
    CaseTemplate& operator=(const CaseTemplate&) = delete;

    // A case forked from the template, its stdout and stderr read as any child's; nullptr when
    // it cannot be (why_fresh() then says why). Waits for the template's first word, at most
    // LOAD_WAIT_S.
    std::unique_ptr<ChildProcess> fork_case(const std::vector<std::string>& argv);
    const std::string& why_fresh() const { return why_fresh_; }

private:
    bool wait_ready();
    ChildEnd reap();
    void give_up(const std::string& why);

    std::unique_ptr<ChildProcess> process_;
    int socket_ = -1;
    bool ready_ = false;
    std::string why_fresh_;  // once not empty, no case is forked from it
};

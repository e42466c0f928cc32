#include "sweep/case_template.h"

#include "library/library_file.h"
#include "library/preloaded_library.h"
#include "os/interrupt.h"
#include "os/platform.h"
#include "scenario/scenario.h"
#include "side/side_process.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int CONTROL_FD = 3;                         // the template's end of the socket pair
constexpr std::size_t MAX_MESSAGE = std::size_t{128} << 10;  // a case's arguments; within a socket's buffer
constexpr int REPLY_WAIT_MS = 10000;                  // for "started": a fork, no more
// After the scenario: load no library in the template (the sweep varies module.library).
constexpr const char* NO_PRELOAD_ARGUMENT = "--no-preload";

// ---------------------------------------------------------------- messages

bool send_message(int socket, const std::string& text, const int* fds = nullptr, std::size_t count = 0)
{
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    while (true) {
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<std::size_t>(n) == text.size();
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// One message, and the descriptors that came with it (close-on-exec); false at the other
// end's close or on an error.
bool receive_message(int socket, std::string& text, std::vector<int>* fds = nullptr)
{
    static std::vector<char> buffer(MAX_MESSAGE);
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                if (fds != nullptr) {
                    fds->push_back(fd);
                } else {
                    ::close(fd);
                }
            }
        }
    }
    if (n <= 0 || (message.msg_flags & MSG_TRUNC) != 0) {
        return false;
    }
    text.assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
}

// Waits up to timeout_ms for a message; false when none came.
bool message_within(int socket, int timeout_ms)
{
    pollfd p{socket, POLLIN, 0};
    int r = 0;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// ---------------------------------------------------------------- the template's side

// Why this template's cases cannot be forked, empty when they can: the scenario read as the
// worker's first case would read it, and its library preloaded.
std::string prepare_template(int argc, char** argv)
{
    if (argc < 3) {
        return "a template process started without a scenario";
    }
    std::vector<std::string> overrides;
    bool preload = true;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) {
            overrides.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], NO_PRELOAD_ARGUMENT) == 0) {
            preload = false;
        }
    }
    try {
        const Scenario sc = load_scenario(argv[2], overrides);
        if (sc.plant.kind == PlantKind::spice) {
            return "its netlist plant (plant.kind = \"spice\") runs ngspice, which is loaded for each case";
        }
        if (!preload) {
            return {};  // each case's run loads its own library, as a fresh one does
        }
        const std::string library = sc.library.string();
        if (file_kind(read_library_file(sc.library, 64).data) == FileKind::pe) {
            return library + ": a Windows DLL, which runs in simhost.exe under Wine";
        }
        const PreloadVerdict verdict = preload_library(sc.library);
        if (!verdict.cannot_fork.empty()) {
            return library + ": " + verdict.cannot_fork;
        }
    } catch (const std::exception& e) {
        return fmt::format("its scenario or library did not load in a template process ({}); each case's run says why",
                           e.what());
    }
    return {};
}

// The command line the system shows for this process (ps, /proc/PID/cmdline): the case's, as
// its own process would show it, written over the template's own arguments (which end in
// room for it), cut short where it would not fit.
void show_command_line(int argc, char** argv, const std::vector<std::string>& shown)
{
    char* const area = argv[0];
    char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]);  // the last argument's NUL stays
    std::string text;
    for (const auto& word : shown) {
        text += word;
        text += '\0';
    }
    const std::size_t room = static_cast<std::size_t>(end - area);
    const std::size_t n = std::min(text.size(), room);
    std::memcpy(area, text.data(), n);
    std::memset(area + n, 0, room - n);
}

// The words of a "run" message after the word itself.
std::vector<std::string> case_words(const std::string& message)
{
    std::vector<std::string> words;
    std::size_t from = message.find('\0');
    while (from != std::string::npos && from < message.size()) {
        const std::size_t end = message.find('\0', from + 1);
        words.push_back(message.substr(from + 1, (end == std::string::npos ? message.size() : end) - from - 1));
        from = end;
    }
    return words;
}

// A case's process forked ahead of its case, while the case before it runs, so that a case
// does not wait for its fork: it waits in a process group of its own for its arguments and
// its two pipes (a "run" message on its socket), and ends at once when the socket closes.
struct Spare {
    pid_t pid = -1;
    int socket = -1;     // the template's end
    std::string folder;  // its library side's temporary folder, made here and removed once the case has ended
};

// Removes a spare's folder (its case has ended, or it never had one).
void remove_folder(const Spare& spare)
{
    if (!spare.folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(spare.folder, ignored);
    }
}

// In a spare: the case it is given, as simhost run with the case's arguments in a process of
// its own.
[[noreturn]] void run_case_in_spare(int socket, int argc, char** argv, const SimhostMain& simhost_main)
{
    std::string message;
    std::vector<int> fds;
    if (!receive_message(socket, message, &fds) || fds.size() != 2 || message.rfind("run", 0) != 0) {
        ::_exit(0);  // no case for it: the template has ended, or will not use it
    }
    ::close(socket);
    if (::dup2(fds[0], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
        ::_exit(127);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<std::string> own = {argv[0]};
    const std::vector<std::string> words = case_words(message);
    own.insert(own.end(), words.begin(), words.end());
    show_command_line(argc, argv, own);
    std::vector<char*> args;
    for (auto& w : own) {
        args.push_back(w.data());
    }
    args.push_back(nullptr);
    int status = 70;
    try {
        status = simhost_main(static_cast<int>(args.size() - 1), args.data());
    } catch (...) {
    }
    // Out without the exit handlers: the library is mapped in this process too, and its
    // destructors are its library side's to run, as they would be in a fresh run.
    std::fflush(nullptr);
    ::_exit(status);
}

// Forks a spare; pid -1 (errno set) when it cannot. The spare closes the template's own
// descriptors (its socket to the worker, and those given: the pipes of a case it is forked
// for at once), and keeps those the template was started with, as a fresh run has them.
Spare fork_spare(int argc, char** argv, const SimhostMain& simhost_main, const std::vector<int>& the_templates = {})
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    // Made here while the case before it runs, not by its library side as it starts (and
    // removed here after its end).
    std::string folder;
    try {
        folder = make_private_temp_dir("simhost-side").string();
    } catch (const std::runtime_error&) {
        // its library side makes one, and says why it cannot
    }
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(CONTROL_FD);
        ::close(pair[0]);
        for (const int fd : the_templates) {
            ::close(fd);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the template, which never outlives the sweep
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::setpgid(0, 0);
        if (!folder.empty()) {
            lend_folder_to_next_side(folder);
        }
        run_case_in_spare(pair[1], argc, argv, simhost_main);
    }
    const int fork_error = errno;
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        remove_folder(Spare{-1, -1, folder});
        errno = fork_error;
        return {};
    }
    ::setpgid(pid, pid);  // as the spare does, whichever of the two runs first
    return {pid, pair[0], folder};
}

// Hands the case (its "run" message and its pipes) to the spare, which then is the case's
// process; false when the spare is gone (then it is reaped).
bool hand_to_spare(Spare& spare, const std::string& message, const int pipes[2])
{
    const bool handed = send_message(spare.socket, message, pipes, 2);
    ::close(spare.socket);
    if (!handed) {
        ::kill(spare.pid, SIGKILL);
        while (::waitpid(spare.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        remove_folder(spare);
        spare = {};
    }
    return handed;
}

[[noreturn]] void end_template(int status)
{
    std::fflush(nullptr);
    ::_exit(status);  // the library's destructors never run here: it was never called here
}

// Runs one case in the spare (forked now if there is none), says its pid, forks the next
// spare while the case runs, waits for "wait", reaps the case and says how it ended. False
// when the worker has gone.
bool serve_one_case(const std::string& message, std::vector<int>& fds, Spare& spare, int argc, char** argv,
                    const SimhostMain& simhost_main)
{
    const int pipes[2] = {fds[0], fds[1]};
    bool handed = spare.pid >= 0 && hand_to_spare(spare, message, pipes);
    if (!handed) {  // none, or it has gone: one forked now
        spare = fork_spare(argc, argv, simhost_main, fds);
        handed = spare.pid >= 0 && hand_to_spare(spare, message, pipes);
    }
    const int fork_error = errno;
    for (int fd : fds) {
        ::close(fd);
    }
    if (!handed) {
        return send_message(CONTROL_FD, fmt::format("failed {}", fork_error));
    }
    const Spare running = spare;
    const pid_t pid = running.pid;
    spare = {};
    if (!send_message(CONTROL_FD, fmt::format("started {}", pid))) {
        ::kill(-pid, SIGKILL);
    }
    spare = fork_spare(argc, argv, simhost_main);  // for the next case, while this one runs
    std::string next;
    const bool worker_there = receive_message(CONTROL_FD, next);
    if (!worker_there) {
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool said = worker_there && send_message(CONTROL_FD, fmt::format("ended {}", status));
    remove_folder(running);  // while the worker takes the case's result
    return said;
}

}  // namespace

void serve_cases_if_template(int argc, char** argv, MakeSimhostMain make_main)
{
    if (argc < 2 || std::strcmp(argv[1], CASE_TEMPLATE_ARGUMENT) != 0) {
        return;
    }
    ::fcntl(CONTROL_FD, F_SETFD, FD_CLOEXEC);
    // The template itself prints nothing; its cases get the worker's pipes.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    const std::string why = prepare_template(argc, argv);
    if (!why.empty()) {
        send_message(CONTROL_FD, "fresh " + why);
        end_template(0);
    }
    // What killed simhosts left in the temporary folder, looked for here once rather than by
    // every case's library side.
    remove_stale_side_folders();
    const SimhostMain simhost_main = make_main();
    if (!send_message(CONTROL_FD, "ready")) {
        end_template(0);
    }
    Spare spare = fork_spare(argc, argv, simhost_main);  // for the first case
    for (std::string message;;) {
        std::vector<int> fds;
        if (!receive_message(CONTROL_FD, message, &fds)) {
            break;
        }
        if (message.rfind("run", 0) == 0 && fds.size() == 2) {
            if (!serve_one_case(message, fds, spare, argc, argv, simhost_main)) {
                break;
            }
        } else {
            for (int fd : fds) {
                ::close(fd);
            }
        }
    }
    remove_folder(spare);  // its process ends as the socket closes
    end_template(0);
}

// ---------------------------------------------------------------- the worker's side

CaseTemplate::CaseTemplate(const CasePlan& plan)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        give_up(std::string("no socket for a template process: ") + std::strerror(errno));
        return;
    }
    std::vector<std::string> argv = {plan.simhost.string(), CASE_TEMPLATE_ARGUMENT, plan.space->sweep().scenario.string()};
    for (const std::string& set : plan.space->first_values_overrides()) {
        argv.insert(argv.end(), {"--set", set});
    }
    // The cases' libraries differ: one loaded here would be in the process of every case.
    const std::vector<std::string> keys = plan.space->keys();
    if (std::find(keys.begin(), keys.end(), "module.library") != keys.end()) {
        argv.emplace_back(NO_PRELOAD_ARGUMENT);
    }
    // Room for a case's command line, which its process shows in place of these.
    std::size_t length = plan.dir.string().size();
    for (const auto& word : argv) {
        length += word.size() + 1;
    }
    argv.push_back("--room=" + std::string(2 * length + 4096, '.'));
    try {
        process_ = std::make_unique<ChildProcess>(argv, true, pair[1]);
    } catch (const std::exception& e) {
        give_up(e.what());
    }
    ::close(pair[1]);
    socket_ = pair[0];
}

void CaseTemplate::end()
{
    if (socket_ >= 0) {
        ::close(socket_);  // the template ends at that
        socket_ = -1;
    }
}

CaseTemplate::~CaseTemplate()
{
    end();
    if (process_ && ready_) {
        // A moment to end by itself, removing the folder it made for its next case; a
        // template still there then is killed (process_'s end).
        (void)process_->ended_within(END_WAIT_S);
    }
}

void CaseTemplate::give_up(const std::string& why)
{
    if (why_fresh_.empty()) {
        why_fresh_ = why;
    }
    ready_ = false;
    if (process_) {
        process_->kill(SIGKILL);
    }
}

bool CaseTemplate::wait_ready()
{
    if (ready_ || !why_fresh_.empty()) {
        return ready_;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(LOAD_WAIT_S);
    while (!message_within(socket_, 50)) {
        if (interrupt_requested()) {
            give_up("interrupted");
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            give_up(fmt::format("its library took more than {:g} s to load in a template process", LOAD_WAIT_S));
            return false;
        }
    }
    std::string word;
    if (!receive_message(socket_, word)) {
        give_up("its template process ended while it loaded the scenario and the library");
    } else if (word == "ready") {
        ready_ = true;
    } else if (word.rfind("fresh ", 0) == 0) {
        give_up(word.substr(6));
    } else {
        give_up("its template process said: " + word);
    }
    return ready_;
}

std::unique_ptr<ChildProcess> CaseTemplate::fork_case(const std::vector<std::string>& argv)
{
    if (!wait_ready()) {
        return nullptr;
    }
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return nullptr;  // the fresh process says why
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]), ::close(out[1]);
        return nullptr;
    }
    std::string message = "run";
    for (std::size_t i = 1; i < argv.size(); ++i) {
        message += '\0';
        message += argv[i];
    }
    const int ends[2] = {out[1], err[1]};
    const bool sent = message.size() < MAX_MESSAGE && send_message(socket_, message, ends, 2);
    ::close(out[1]);
    ::close(err[1]);
    std::string reply;
    const bool answered = sent && message_within(socket_, REPLY_WAIT_MS) && receive_message(socket_, reply);
    if (!answered || reply.rfind("started ", 0) != 0) {
        ::close(out[0]), ::close(err[0]);
        if (!sent && message.size() >= MAX_MESSAGE) {
            return nullptr;  // this case's arguments alone are too long for a message
        }
        give_up(answered ? "its template process could not fork: " + std::string(std::strerror(std::atoi(reply.c_str() + 7)))
                         : "its template process ended");
        return nullptr;
    }
    const pid_t pid = static_cast<pid_t>(std::atol(reply.c_str() + 8));
    return std::make_unique<ChildProcess>(pid, out[0], err[0], true, [this] { return reap(); });
}

ChildEnd CaseTemplate::reap()
{
    std::string reply;
    if (send_message(socket_, "wait") && receive_message(socket_, reply) && reply.rfind("ended ", 0) == 0) {
        const int status = std::atoi(reply.c_str() + 6);
        if (WIFSIGNALED(status)) {
            return {true, WTERMSIG(status)};
        }
        return {false, WEXITSTATUS(status)};
    }
    give_up("its template process ended");
    return {true, SIGKILL, true};
}

// simhost view as a program: the address it prints answers, Ctrl-C ends it cleanly, and a
// folder it cannot view or a missing charting library is exit 2 with the reason.
#include "view_test.h"

#include <csignal>
#include <poll.h>

namespace {

// A child process and the read end of the pipe that carries its output. start_view forks the
// program and fills this in, read_until drains out for the expected words, and wait_for reaps pid
// for the exit status. A Reaper held beside it covers a test that returns early. Both stay -1 when
// no pipe could be made.
struct Started {
    pid_t pid = -1;
    int out = -1;
};

// The child sends stdout and stderr into one pipe, so a test sees addresses and error messages
// alike. The parent closes its copy of the write end, otherwise read_until would never see end of
// file after the child exits. A failed exec ends as status 127 through _exit, which skips the test
// process's own exit handlers in the child.
Started start_view(const std::vector<std::string>& args, const std::string& dygraphs = "")
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        if (!dygraphs.empty()) {
            ::setenv("SIMHOST_DYGRAPHS_DIR", dygraphs.c_str(), 1);
        }
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// What the program wrote until it wrote text, ended or timeout_ms passed.
std::string read_until(int fd, const std::string& text, int timeout_ms)
{
    std::string got;
    // Each round adds 50 ms to the count even when poll returns early, so 10000 allows at most 200
    // rounds and chatty output uses them up sooner. The search runs over all of got, so a text
    // split between two reads is still found.
    for (int waited = 0; got.find(text) == std::string::npos && waited < timeout_ms; waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // Zero is end of file; what came before it is still returned.
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return got;
}

// A started view that a failed assertion leaves running is ended with the test.
struct Reaper {
    pid_t pid;
    ~Reaper()
    {
        int status = 0;
        // Zero means still running. After wait_for has reaped the child this call gives -1, so no
        // signal goes to a pid that may have been reused.
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The exit status, or -1 when it has not ended within timeout_ms (it is then killed).
int wait_for(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // A death by signal is told apart from a normal exit: an unhandled SIGINT would give
            // 130, not 0.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

using ViewCommandTest = ViewServerTest;

TEST_F(ViewCommandTest, ServesThePrintedAddressUntilCtrlC)
{
    run_simhost();
    const Started view = start_view({SIMHOST_PROGRAM, "view", (dir / "run").string()});
    const Reaper reaper{view.pid};
    const std::string said = read_until(view.out, "(Ctrl-C to stop)", 10000);
    const std::size_t at = said.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string url = said.substr(at, said.find(' ', at) - at);
    port = std::stoi(url.substr(17));
    const std::string path = url.substr(url.find('/', 17));
    // 32 token characters and the two slashes around them.
    ASSERT_EQ(path.size(), 34u) << url;  // /TOKEN/
    EXPECT_EQ(parse_answer(send_raw(port, "GET " + path + "api/info HTTP/1.1\r\nConnection: close\r\n\r\n")).json()["rows"],
              16025);
    EXPECT_EQ(parse_answer(send_raw(port, "GET /api/info HTTP/1.1\r\nConnection: close\r\n\r\n")).status, 403);
    ::kill(view.pid, SIGINT);
    EXPECT_EQ(wait_for(view.pid, 10000), 0);
    // The pipe keeps unread output after the child has exited, so the farewell can be read here.
    EXPECT_NE(read_until(view.out, "stopped", 2000).find("simhost view: stopped"), std::string::npos);
    ::close(view.out);
    EXPECT_EQ(send_raw(port, "GET " + path + "api/info HTTP/1.1\r\n\r\n"), "");  // nothing listens any more
}

TEST_F(ViewCommandTest, RefusesWhatItCannotView)
{
    run_simhost();
    fs::create_directories(dir / "empty");
    struct Case {
        std::vector<std::string> args;
        std::string dygraphs;
        std::string says;
    };
    // The first case has a good run folder but a charting folder that does not exist; the last
    // fails on its address, since no IPv4 part exceeds 255.
    const std::vector<Case> cases = {
        {{SIMHOST_PROGRAM, "view", (dir / "run").string()}, (dir / "none").string(), "libjs-dygraphs"},
        {{SIMHOST_PROGRAM, "view", (dir / "empty").string()}, "", "neither a run's output folder"},
        {{SIMHOST_PROGRAM, "view", (dir / "missing").string()}, "", "no such folder"},
        {{SIMHOST_PROGRAM, "view", (dir / "run").string(), "--bind", "256.1.1.1"}, "", "cannot listen"},
    };
    for (const Case& c : cases) {
        const Started view = start_view(c.args, c.dygraphs);
        const Reaper reaper{view.pid};
        const std::string said = read_until(view.out, "\n", 10000);
        EXPECT_EQ(wait_for(view.pid, 10000), 2) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        ::close(view.out);
    }
}

}  // namespace

// Starting a case's process: a failure says what the system said and, when a limit of this
// process is the cause, which limit and what to do about it.
#include "host_test.h"
#include "sweep/child_process.h"

#include <cerrno>
#include <cstring>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include <pthread.h>

#include <sys/resource.h>

namespace {

// The descriptors this process has open now.
rlim_t open_descriptors()
{
    rlim_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST(ChildProcessTest, OpenFileLimitIsNamedWhenItStopsAStart)
{
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = open_descriptors() + 1;  // one pipe end short of the first pipe
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string message;
    try {
        ChildProcess child({"/bin/true"});
        (void)child.wait();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_NE(message.find(std::string("cannot start /bin/true: ") + std::strerror(EMFILE)), std::string::npos) << message;
    EXPECT_NE(message.find("the open-file limit, ulimit -n, is " + std::to_string(low.rlim_cur)), std::string::npos)
        << message;
}

TEST(ChildProcessTest, ProgramThatCannotBeStartedIsNamedWithTheReason)
{
    try {
        ChildProcess child({"/nonexistent/simhost"});
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("cannot start /nonexistent/simhost: ") + std::strerror(ENOENT));
    }
}

// Reads the child's whole output, waits for its end.
std::string output_of(ChildProcess& child)
{
    while (child.reading()) {
        poll_children({&child}, 1000);
    }
    EXPECT_EQ(child.wait().code, 0) << child.err();
    return child.out();
}

// The child is started without fork's copy of this process; what a case relies on must
// hold all the same: its own process group, stdin from /dev/null, this environment, the
// program looked up on PATH, and this process's signal mask, not the one blocking every
// signal while the child starts.
TEST(ChildProcessTest, ChildGetsItsGroupNullInputEnvironmentAndSignalMask)
{
    ASSERT_EQ(setenv("CHILD_PROCESS_PROBE", "seen", 1), 0);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    // Field 5 of stat is the process group.
    ChildProcess grouped({"sh", "-c", "cut -d' ' -f5 /proc/$$/stat; readlink /proc/$$/fd/0; echo \"$CHILD_PROCESS_PROBE\""},
                         true);
    const pid_t pid = grouped.pid();
    std::istringstream lines(output_of(grouped));
    ChildProcess plain({"cut", "-d ", "-f5", "/proc/self/stat"});
    const std::string plain_group = output_of(plain);
    ChildProcess masked({"grep", "^SigBlk", "/proc/self/status"});  // a shell would clear its mask
    const std::string mask_line = output_of(masked);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    unsetenv("CHILD_PROCESS_PROBE");

    std::string group, input, probe;
    std::getline(lines, group);
    std::getline(lines, input);
    std::getline(lines, probe);
    EXPECT_EQ(group, std::to_string(pid));
    EXPECT_EQ(plain_group, std::to_string(getpgrp()) + "\n");
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(probe, "seen");
    ASSERT_EQ(mask_line.rfind("SigBlk:\t", 0), 0u) << mask_line;
    sigset_t expected = old;
    sigaddset(&expected, SIGUSR2);
    unsigned long long expected_bits = 0;
    for (int signal = 1; signal <= 64; ++signal) {
        if (sigismember(&expected, signal) == 1) {
            expected_bits |= 1ull << (signal - 1);
        }
    }
    EXPECT_EQ(std::stoull(mask_line.substr(8), nullptr, 16), expected_bits) << mask_line;
}

}  // namespace

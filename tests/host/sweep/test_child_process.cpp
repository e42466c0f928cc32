// Starting a case's process: a failure says what the system said and, when a limit of this
// process is the cause, which limit and what to do about it.
#include "host_test.h"
#include "sweep/child_process.h"

#include <cerrno>
#include <cstring>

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

}  // namespace

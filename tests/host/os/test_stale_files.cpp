// What a killed simhost left behind is removed only when its maker has ended on this machine:
// a name of another machine (the nodes of a cluster share the temporary folder, or an output
// folder) stays however its process number reads here, since that number means nothing here.
#include "host_test.h"

#include "os/stale_files.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A process number that no process has now: a child that has ended and been reaped.
unsigned long ended_process()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return static_cast<unsigned long>(child);
}

std::string joined(std::string a, const std::string& b)
{
    a += b;
    return a;
}

// name with this machine's name at its end replaced by another's.
std::string of_another_machine(std::string name)
{
    const std::string here = joined("_", host_name());
    EXPECT_TRUE(name.ends_with(here)) << name;
    return joined(name.substr(0, name.size() - here.size()), "_node-7.cluster");
}

class StaleFilesTest : public TempDirTest {};

TEST_F(StaleFilesTest, AnotherMachinesFilesStayWhateverTheirProcessNumberReadsHere)
{
    const unsigned long dead = ended_process();
    struct Left {
        std::string name;
        bool folder;
        bool removed;
    };
    const std::string dead_temporary = temporary_output_name("trace.csv", dead);
    const std::string dead_folder = private_dir_name("simhost-side", dead, "0-123");
    const std::vector<Left> left{
        {dead_temporary, false, true},
        {dead_folder, true, true},
        {private_dir_name("simhost-lib", dead, "1-456"), true, true},
        {of_another_machine(dead_temporary), false, false},
        {of_another_machine(dead_folder), true, false},
        // The current process, under this machine's name: alive.
        {temporary_output_name("trace.csv", current_process_id()), false, false},
        {private_dir_name("simhost-side", current_process_id(), "2-789"), true, false},
        // Written by earlier versions, without a machine: judged by the number alone.
        {joined(".trace.csv.tmp-", std::to_string(dead)), false, true},
        {joined(joined("simhost-side-", std::to_string(dead)), "-3-1"), true, true},
    };
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "tmp");
    for (const auto& l : left) {
        if (l.folder) {
            fs::create_directories(dir / "tmp" / l.name / "inside");
        } else {
            write("out/" + l.name, "staged\n");
        }
    }
    remove_stale_temporaries(dir / "out/trace.csv");
    remove_stale_private_dirs(dir / "tmp", "simhost-side");
    remove_stale_private_dirs(dir / "tmp", "simhost-lib");
    for (const auto& l : left) {
        EXPECT_EQ(fs::exists(dir / (l.folder ? "tmp" : "out") / l.name), !l.removed) << l.name;
    }
}

}  // namespace

// The busy-folder message names the holder as its lock file does: the subcommand, the
// process and, for a holder on another machine that shares the folder (a node of a
// cluster), that machine, since a process number alone means nothing here. Lock files of
// earlier versions, without a machine or a subcommand, are still read.
#include "host_test.h"

#include "os/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

class FolderLockTest : public TempDirTest {};

TEST_F(FolderLockTest, BusyMessageNamesTheHoldersMachineWhenItIsAnother)
{
    struct Held {
        std::string text;  // what the holder wrote into the lock file
        std::string named;
    };
    const std::vector<Held> table{
        {"4321 sweep node-7.cluster\n", "another simhost sweep is writing into this folder (process 4321 on node-7.cluster)"},
        {"4321 run node-7.cluster\n", "another simhost run is writing into this folder (process 4321 on node-7.cluster)"},
        {"4321 sweep " + host_name() + "\n", "another simhost sweep is writing into this folder (process 4321);"},
        {"4321 sweep\n", "another simhost sweep is writing into this folder (process 4321);"},
        {"4321\n", "another simhost run is writing into this folder (process 4321);"},
    };
    for (const auto& held : table) {
        SCOPED_TRACE(held.text);
        write(FolderLock::FILE_NAME, held.text);
        const int fd = ::open((dir / FolderLock::FILE_NAME).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as the holder holds it
        try {
            const FolderLock second(dir, "sweep");
            ADD_FAILURE() << "taken while held";
        } catch (const FolderLock::Busy& e) {
            EXPECT_NE(std::string(e.what()).find(held.named), std::string::npos) << e.what();
        }
        ::close(fd);
    }
}

}  // namespace

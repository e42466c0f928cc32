/*
 * Takes the lock of a sweep's output folder, trying again until a deadline, and clears out an
 * earlier sweep's results on request while that lock is held.
 */
#include "sweep/sweep_folder.h"

#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* SWEEP_FILES[] = {"results.csv", "results.json", "timing.csv", "sweep.png"};
constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(500);

}  // namespace

SweepFolder::SweepFolder(const fs::path& dir, std::chrono::seconds wait, std::ostream* note) : dir_(dir)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool noted = false;
    while (true) {
        try {
            lock_ = std::make_unique<FolderLock>(dir_, "sweep");
            return;
        } catch (const FolderLock::Busy& e) {
            // Tested after a failed attempt, so a wait of 0 still tries once. The steady clock
            // keeps the deadline clear of changes to the system time.
            if (std::chrono::steady_clock::now() >= deadline) {
                throw FolderUnavailable(e.what());
            }
            if (note != nullptr && !noted) {
                *note << "simhost sweep: " << e.what() << "; waiting up to " << wait.count() << " s\n" << std::flush;
                noted = true;
            }
        } catch (const std::runtime_error& e) {  // not held: the system refused the lock file
            throw FolderUnavailable(e.what());
        }
        std::this_thread::sleep_for(RETRY_INTERVAL);
    }
}

void SweepFolder::discard_earlier() const
{
    std::error_code ec;
    for (const char* name : SWEEP_FILES) {
        const fs::path p = dir_ / name;
        // symlink_status does not follow links, so a link under one of these names is left in
        // place; a missing file is passed over.
        if (fs::is_regular_file(fs::symlink_status(p, ec))) {
            fs::remove(p, ec);
        }
    }
    fs::remove_all(dir_ / "cases", ec);
    fs::remove_all(dir_ / "sweep-state", ec);
}

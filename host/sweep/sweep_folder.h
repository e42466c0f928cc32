// A sweep's output folder, held by one simhost at a time: the folder's lock (os/folder_lock.h,
// its file never removed while held) is taken before anything in the folder is read, changed
// or discarded, so that a second sweep into it (with --restart or not), a Slurm submission of
// it and a run into it are refused while one works there, and held until the sweep lets go.
#pragma once

#include "os/folder_lock.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>

// The folder cannot be had: another simhost holds it (FolderLock::Busy's message), or the
// lock file cannot be made (what the system said: a read-only folder, another user's).
class FolderUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SweepFolder {
public:
    // Takes the folder (creating it). While another simhost holds it, waits up to wait for
    // it to let go, saying so once on note; then throws FolderUnavailable.
    explicit SweepFolder(const std::filesystem::path& dir, std::chrono::seconds wait = std::chrono::seconds(0),
                         std::ostream* note = nullptr);

    const std::filesystem::path& dir() const { return dir_; }

    // --restart: what an earlier sweep left in the folder goes, its kept results among them
    // (only simhost's own names: results.csv, results.json, timing.csv, sweep.png, cases/,
    // sweep-state/).
    void discard_earlier() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<FolderLock> lock_;
};

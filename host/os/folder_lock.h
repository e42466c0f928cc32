// One run at a time in an output folder: a run holds a lock on a file in the folder (the
// file names the process holding it) from before its first step until its files are in
// place, so that a second run into the same folder is refused instead of mixing its files
// with the first one's. The lock goes with the process: a run that is killed holds nothing.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

class FolderLock {
public:
    // The folder is held by another process: what() names the folder and the process.
    class Busy : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The lock file's name in the folder.
    static constexpr const char* FILE_NAME = ".simhost-lock";

    // What every Busy message says after the folder's name, whichever command holds it.
    static constexpr const char* BUSY_TEXT = "is writing into this folder";

    // Creates dir when it is missing and takes the lock for the simhost subcommand named
    // (run, sweep), which the lock file names beside the process and the machine for a second
    // one's message: "another simhost sweep is writing into this folder (process 1234)", and
    // "(process 1234 on node7)" when the holder runs on another machine that shares the
    // folder. Throws Busy, or
    // std::runtime_error (what the system said) when the folder or the lock file cannot be
    // made or locked.
    explicit FolderLock(std::filesystem::path dir, const std::string& command = "run");
    // Removes the lock file, and the folder when this lock created it and nothing else was
    // put in it.
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    std::filesystem::path dir_;
    std::filesystem::path file_;
    bool created_dir_ = false;
    void* handle_ = nullptr;  // Windows: the lock file's HANDLE
    int fd_ = -1;             // POSIX: the lock file's descriptor
};

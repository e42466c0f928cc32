#include "os/folder_lock.h"

#include "os/platform.h"

#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// The lock file's text, read while another process holds it open.
std::string lock_file_text(const fs::path& file)
{
#ifdef _WIN32
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    char buffer[320] = {};  // the number, the subcommand and the machine's name
    DWORD read = 0;
    ReadFile(handle, buffer, sizeof buffer - 1, &read, nullptr);
    CloseHandle(handle);
    return std::string(buffer, read);
#else
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
#endif
}

// The holder the lock file names: its process number, the subcommand and the machine after
// it ("1234 sweep node7"; a number alone is a run, and earlier versions named no machine).
// A process number means something only on its machine: another machine's holder is named
// with it.
struct Holder {
    std::string process = "another process";  // "process 1234 [on node7]", or this while the holder has not written yet
    std::string command = "run";
};

Holder holder(const fs::path& file)
{
    std::istringstream in(lock_file_text(file));
    Holder h;
    unsigned long pid = 0;
    if (in >> pid && pid != 0) {
        h.process = "process " + std::to_string(pid);
        std::string command, host;
        if (in >> command && command.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
            h.command = command;
            if (in >> host && host != host_name()) {
                h.process += " on " + host;
            }
        }
    }
    return h;
}

FolderLock::Busy busy(const fs::path& dir, const fs::path& file)
{
    const Holder h = holder(file);
    return FolderLock::Busy(dir.string() + ": another simhost " + h.command + " " + FolderLock::BUSY_TEXT + " (" +
                            h.process + "); wait for it to end or choose another output folder");
}

// What the lock file holds: the process number, the subcommand and this machine's name.
std::string holder_text(const std::string& command)
{
    return std::to_string(current_process_id()) + " " + command + " " + host_name() + "\n";
}

// Creates dir when it is not there yet; true when it did, so that the lock's holder removes
// it again when it stays empty.
bool make_folder(const fs::path& dir)
{
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        return false;
    }
    fs::create_directories(dir, ec);
    if (ec) {
        throw std::runtime_error(dir.string() + ": cannot create the folder: " + ec.message());
    }
    return true;
}

}  // namespace

#ifdef _WIN32

namespace {

// The byte range locked: past any content, so that the process number stays readable.
constexpr DWORD LOCK_OFFSET = 1u << 30;

}  // namespace

FolderLock::FolderLock(fs::path dir, const std::string& command) : dir_(std::move(dir)), file_(dir_ / FILE_NAME)
{
    created_dir_ = make_folder(dir_);
    const HANDLE file = CreateFileW(file_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            throw busy(dir_, file_);  // the holder is just removing it
        }
        throw std::runtime_error(file_.string() + ": cannot create the lock file: " +
                                 std::system_category().message(static_cast<int>(error)));
    }
    OVERLAPPED at{};
    at.Offset = LOCK_OFFSET;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
        CloseHandle(file);
        throw busy(dir_, file_);
    }
    handle_ = file;
    const std::string pid = holder_text(command);
    DWORD written = 0;
    SetEndOfFile(file);
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
}

FolderLock::~FolderLock()
{
    const HANDLE file = static_cast<HANDLE>(handle_);
    // Marked for deletion while still held, so that no other run takes over a file that is
    // about to go.
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    const bool disposed = SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose) != 0;
    CloseHandle(file);
    if (!disposed) {
        DeleteFileW(file_.c_str());
    }
    std::error_code ec;
    if (created_dir_ && fs::is_empty(dir_, ec)) {
        fs::remove(dir_, ec);
    }
}

#else

FolderLock::FolderLock(fs::path dir, const std::string& command) : dir_(std::move(dir)), file_(dir_ / FILE_NAME)
{
    created_dir_ = make_folder(dir_);
    // The holder removes the file as it lets go: a lock taken on a file that is no longer
    // under the name is taken again on the new one.
    for (;;) {
        const int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            throw std::runtime_error(file_.string() + ": cannot create the lock file: " + std::strerror(errno));
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                throw busy(dir_, file_);
            }
            throw std::runtime_error(file_.string() + ": cannot lock: " + std::strerror(error));
        }
        struct stat held{};
        struct stat named{};
        if (fstat(fd, &held) == 0 && stat(file_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            break;
        }
        close(fd);
    }
    const std::string pid = holder_text(command);
    const bool named_holder = ftruncate(fd_, 0) == 0 && write(fd_, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    (void)named_holder;  // without the number the lock holds all the same: a second run names "another process"
}

FolderLock::~FolderLock()
{
    unlink(file_.c_str());
    close(fd_);
    std::error_code ec;
    if (created_dir_ && fs::is_empty(dir_, ec)) {
        fs::remove(dir_, ec);
    }
}

#endif

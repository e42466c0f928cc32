// The library side on Windows: simhost.exe started again by itself, in a job object. See
// side_process.h and side/library_side_start.h.
#include "side/side_process.h"

#include "side/library_side_start.h"
#include "os/platform.h"

#include <csignal>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <windows.h>

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ in the library side process

// A fatal exception that nothing in the library handled, or abort(): the process ends at
// once with the exception's code as its exit status, which the host side reads.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info)
{
    std::fflush(nullptr);  // what the library printed
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

extern "C" void on_abort(int)
{
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), ABORT_EXCEPTION_CODE);
}

[[noreturn]] void run_library_side_here(int (*body)(void*), void* context)
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort);
    const int status = body(context);
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));  // not reached
}

// ------------------------------------------------------------ in the host process

// The host's own arguments, as its command line holds them: everything after the program's
// name, which the C runtime ends at the closing quote or the first blank.
std::wstring arguments_of_this_process()
{
    const std::wstring line = GetCommandLineW();
    std::size_t i = 0;
    if (i < line.size() && line[i] == L'"') {
        i = line.find(L'"', 1);
        i = i == std::wstring::npos ? line.size() : i + 1;
    } else {
        while (i < line.size() && line[i] != L' ' && line[i] != L'\t') {
            ++i;
        }
    }
    return line.substr(i);
}

// The environment block of this process with TMP and TEMP set to folder, for the child.
std::wstring environment_with_temp(const fs::path& folder)
{
    std::wstring block;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
            std::wstring name(entry, wcscspn(entry + 1, L"=") + 1);  // a name may start with '='
            for (auto& c : name) {
                c = static_cast<wchar_t>(std::towupper(c));
            }
            if (name != L"TMP" && name != L"TEMP") {
                block += entry;
                block += L'\0';
            }
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const wchar_t* name : {L"TMP=", L"TEMP="}) {
        block += name + folder.wstring();
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// One of this process's standard handles, as a handle the child can inherit (or nullptr).
HANDLE inheritable(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

// A job whose processes all end when the job is closed (also when simhost ends without
// closing it), with no error dialog for a process that crashes.
HANDLE make_job()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

// The fatal exceptions (NTSTATUS errors) and abort() as the exit status of a process.
bool exception_status(DWORD status)
{
    return (status & 0xF0000000ul) == 0xC0000000ul || status == ABORT_EXCEPTION_CODE;
}

}  // namespace

void SideProcess::wait_for_end(double seconds) const
{
    if (process_ == nullptr || ended_) {
        wait_a_little(2000);
        return;
    }
    const double ms = seconds * 1e3;
    WaitForSingleObject(process_, ms < 1.0 ? 1 : static_cast<DWORD>(ms));
}

void wait_a_little(unsigned round)
{
    if (round < 256) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else if (round < 2000) {
        Sleep(0);
    } else {
        Sleep(1);
    }
}

SideProcess::SideProcess(std::size_t shared_bytes) : bytes_(shared_bytes)
{
    if (const LibrarySideStart* handed = library_side_start()) {
        // The library side process: the block the parent made, of the size this side needs.
        if (handed->bytes != bytes_ || handed->mapping == 0) {
            std::fflush(nullptr);
            TerminateProcess(GetCurrentProcess(), SIDE_START_REFUSED);
        }
        mapping_ = reinterpret_cast<HANDLE>(handed->mapping);
    } else {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const auto size = static_cast<unsigned long long>(bytes_);
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size & 0xFFFFFFFFull), nullptr);
        if (mapping_ == nullptr) {
            throw std::runtime_error("cannot make memory to share with the library's process");
        }
    }
    shared_ = MapViewOfFile(static_cast<HANDLE>(mapping_), FILE_MAP_ALL_ACCESS, 0, 0, bytes_);  // zeroed
    if (shared_ == nullptr) {
        if (library_side_start() != nullptr) {
            TerminateProcess(GetCurrentProcess(), SIDE_START_REFUSED);
        }
        CloseHandle(static_cast<HANDLE>(mapping_));
        throw std::runtime_error("cannot map memory to share with the library's process");
    }
}

SideProcess::~SideProcess()
{
    if (running_ && !ended_) {
        ProcessEnd ignored;
        kill_and_wait(ignored);
    }
    for (void* handle : {process_, job_}) {
        if (handle != nullptr) {
            CloseHandle(static_cast<HANDLE>(handle));
        }
    }
    UnmapViewOfFile(shared_);
    CloseHandle(static_cast<HANDLE>(mapping_));
    if (!scratch_.empty()) {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
}

void SideProcess::start(int (*body)(void*), void* context)
{
    if (library_side_start() != nullptr) {
        run_library_side_here(body, context);
    }
    // The library's temporary folder (its TMP and TEMP), which the host removes afterwards,
    // even when the child dies before it could remove it itself.
    scratch_ = make_private_temp_dir("simhost-side").string();
    const fs::path self = executable_path();
    if (self.empty()) {
        throw std::runtime_error("cannot start the library's process: simhost.exe does not know its own path");
    }
    std::wstring command_line = L"\"" + self.wstring() + L"\" " +
                                fs::path(std::string(LIBRARY_SIDE_ARGUMENT) + "=" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(mapping_)) + "," +
                                         std::to_string(bytes_))
                                    .wstring() +
                                arguments_of_this_process();
    std::wstring environment = environment_with_temp(scratch_);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    // What the library prints on stdout goes to stderr: simhost's stdout carries simhost's
    // output alone (summary.json with -o -).
    startup.hStdOutput = inheritable(STD_ERROR_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::fflush(nullptr);  // the library's output follows simhost's in order
    // Its own process group, so that a Ctrl-C at the console reaches simhost alone, which
    // decides how the library side stops.
    const BOOL started = CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                                        environment.data(), nullptr, &startup, &process);
    const DWORD error = GetLastError();
    for (HANDLE copy : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        if (copy != nullptr) {
            CloseHandle(copy);
        }
    }
    if (started == 0) {
        throw std::runtime_error("cannot start the library's process (error " + std::to_string(error) + ")");
    }
    job_ = make_job();
    if (job_ != nullptr && AssignProcessToJobObject(static_cast<HANDLE>(job_), process.hProcess) == 0) {
        CloseHandle(static_cast<HANDLE>(job_));  // a job that may not take it: the process alone is ended
        job_ = nullptr;
    }
    process_ = process.hProcess;
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    running_ = true;
}

// Windows: the block is a file mapping the child maps for itself; nothing to look at here.
bool SideProcess::still_shares() const
{
    return true;
}

bool SideProcess::poll(ProcessEnd& end)
{
    if (ended_) {
        end = ending_;
        return true;
    }
    if (!running_ || WaitForSingleObject(static_cast<HANDLE>(process_), 0) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD status = 0;
    GetExitCodeProcess(static_cast<HANDLE>(process_), &status);
    ending_ = exception_status(status) ? ProcessEnd{ProcessEnd::exception, static_cast<long long>(status)}
                                       : ProcessEnd{ProcessEnd::exited, static_cast<long long>(status)};
    ended_ = true;
    if (job_ != nullptr) {
        TerminateJobObject(static_cast<HANDLE>(job_), 1);  // whatever the library started
    }
    end = ending_;
    return true;
}

void SideProcess::kill_and_wait(ProcessEnd& end)
{
    if (!ended_ && running_) {
        if (job_ == nullptr || TerminateJobObject(static_cast<HANDLE>(job_), 1) == 0) {
            TerminateProcess(static_cast<HANDLE>(process_), 1);
        }
        WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
        ending_ = ProcessEnd{ProcessEnd::killed, 0};
        ended_ = true;
    }
    end = ending_;
}

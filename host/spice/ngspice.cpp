/*
 * Loads ngspice's shared library at run time and carries calls and callbacks between it and one
 * listener. attach() loads and initialises the library when it is not loaded yet or when its exit
 * callback has come. After that circuit(), command(), breakpoint() and running() go through the
 * table of entry points that load() filled, so attach() must come before them: entries_ is null
 * until then. ngspice calls back into the free functions below with the Ngspice instance as self,
 * and those that pass an event on drop it when nobody is attached.
 */
#include "spice/ngspice.h"

#include <ngspice/sharedspice.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using InitFn = int(SendChar*, SendStat*, ControlledExit*, SendData*, SendInitData*, BGThreadRunning*, void*);
using InitSyncFn = int(GetVSRCData*, GetISRCData*, GetSyncData*, int*, void*);
using CommandFn = int(char*);
using CircFn = int(char**);
using BreakpointFn = NG_BOOL(double);
using RunningFn = NG_BOOL();

// Null while nobody is attached, as during the first load, because attach() sets the listener
// last; the callbacks test for it.
NgspiceListener* listener_of(void* self)
{
    return static_cast<Ngspice*>(self)->listener();
}

int on_text(char* text, int, void* self)
{
    if (NgspiceListener* l = listener_of(self)) {
        l->text(text);
    }
    return 0;
}
int on_status(char*, int, void*) { return 0; }
// The need to reload is noted even with no listener. Nothing is unloaded here, since the library's
// own code is still on the call stack; the next attach() does it.
int on_exit(int status, NG_BOOL, NG_BOOL, int, void* self)
{
    static_cast<Ngspice*>(self)->exited();
    if (NgspiceListener* l = listener_of(self)) {
        l->exited(status);
    }
    return 0;
}
int on_data(pvecvaluesall values, int, int, void* self)
{
    if (NgspiceListener* l = listener_of(self)) {
        l->point(*values);
    }
    return 0;
}
int on_init_data(pvecinfoall info, int, void* self)
{
    if (NgspiceListener* l = listener_of(self)) {
        l->vectors(*info);
    }
    return 0;
}
int on_background(NG_BOOL ended, int, void* self)
{
    if (NgspiceListener* l = listener_of(self)) {
        l->background_ended(ended);
    }
    return 0;
}
// Writes *value in either case: 0 when nobody is attached.
int on_source(double* value, double t, char* name, int, void* self)
{
    NgspiceListener* l = listener_of(self);
    *value = l != nullptr ? l->source(name, t) : 0.0;
    return 0;
}
// The listener gets delta by reference, so what it writes there goes back to ngspice.
int on_sync(double t, double* delta, double, int redo, int, int loc, void* self)
{
    if (NgspiceListener* l = listener_of(self)) {
        l->sync(t, *delta, redo != 0, loc);
    }
    return 0;
}

// The current folder for the lifetime of this object: a new empty one of our own, removed
// after, the folder before restored.
class PrivateFolder {
public:
    PrivateFolder()
    {
        // An empty TMPDIR counts as unset; otherwise the pattern would point into the root folder.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/simhost-ngspice-XXXXXX";
        // Held as a descriptor, not a path, so that the way back works even if the folder is
        // renamed meanwhile.
        before_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (before_ < 0 || mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
            // errno is read before restore(), whose own calls can change it. restore() is called
            // by hand because a constructor that throws gets no destructor call.
            const std::string why = std::strerror(errno);
            restore();
            throw NgspiceUnavailable("ngspice: cannot make a private folder to start it in (" + why + ")");
        }
        folder_ = pattern;
    }
    ~PrivateFolder()
    {
        // Leaves the folder before deleting it; the error_code overload reports a failed delete
        // without throwing from a destructor.
        restore();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);  // what it may have written there
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

private:
    void restore()
    {
        if (before_ >= 0) {
            if (fchdir(before_) != 0) {
                // The folder before is gone: stay out of the private one all the same.
                (void)chdir("/");
            }
            close(before_);
            before_ = -1;
        }
    }
    int before_ = -1;
    std::string folder_;
};

}  // namespace

// Pointers into the loaded library, valid only until unload().
struct Ngspice::Entries {
    InitFn* init = nullptr;
    InitSyncFn* init_sync = nullptr;
    CommandFn* command = nullptr;
    CircFn* circ = nullptr;
    BreakpointFn* breakpoint = nullptr;
    RunningFn* running = nullptr;
};

Ngspice& Ngspice::process()
{
    static Ngspice instance;
    return instance;
}

// The listener that already holds the library may attach again. After an exit, unload() leaves
// handle_ null, so the second test loads it afresh. listener_ is set last: a load that throws does
// not make the new listener the holder.
void Ngspice::attach(NgspiceListener& listener)
{
    if (listener_ != nullptr && listener_ != &listener) {
        throw NgspiceUnavailable("ngspice runs one circuit at a time in a process, and one is running");
    }
    if (must_reload_) {
        unload();
    }
    if (handle_ == nullptr) {
        load();
    }
    listener_ = &listener;
}

// Ignored for a listener that does not hold the library. The library stays loaded for the next
// attach().
void Ngspice::detach(NgspiceListener& listener)
{
    if (listener_ == &listener) {
        listener_ = nullptr;
    }
}

void* open_ngspice_library(const char* file)
{
    // Clears an older error, so that the text read below belongs to this dlopen. RTLD_NOW makes an
    // unresolved function fail here and not in the middle of a run.
    dlerror();
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw NgspiceUnavailable(std::string("plant.kind = \"spice\" needs ngspice's shared library ") + file +
                                 ", which cannot be loaded (" + (why != nullptr ? why : "not found") +
                                 "); on Debian: apt-get install " + NGSPICE_PACKAGE);
    }
    return handle;
}

void Ngspice::load()
{
    handle_ = open_ngspice_library(NGSPICE_LIBRARY);
    // Static, so that entries_ stays valid after load() returns; a reload fills the same table
    // again.
    static Entries entries;
    auto entry = [&](const char* name) {
        void* p = dlsym(handle_, name);
        if (p == nullptr) {
            // Sets handle_ back to null, so that the next attach() tries the whole load again.
            unload();
            throw NgspiceUnavailable(std::string(NGSPICE_LIBRARY) + " has no " + name +
                                     ": not the shared library of ngspice that simhost knows");
        }
        return p;
    };
    entries.init = reinterpret_cast<InitFn*>(entry("ngSpice_Init"));
    entries.init_sync = reinterpret_cast<InitSyncFn*>(entry("ngSpice_Init_Sync"));
    entries.command = reinterpret_cast<CommandFn*>(entry("ngSpice_Command"));
    entries.circ = reinterpret_cast<CircFn*>(entry("ngSpice_Circ"));
    entries.breakpoint = reinterpret_cast<BreakpointFn*>(entry("ngSpice_SetBkpt"));
    entries.running = reinterpret_cast<RunningFn*>(entry("ngSpice_running"));
    entries_ = &entries;
    initialise();
}

// The signal dispositions of the process, put back after ngspice has set its own: ngspice
// catches SIGSEGV and others to report an error of its own and return, so that a fault of the
// library, which runs in ngspice's callbacks, would come back for ever instead of ending the
// side as a crash; and SIGINT and SIGTERM are the side's.
class SignalDispositions {
public:
    SignalDispositions()
    {
        // With a null new action, sigaction only reads the current one; saved_[i] belongs to
        // SIGNALS[i].
        for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
            sigaction(SIGNALS[i], nullptr, &saved_[i]);
        }
    }
    ~SignalDispositions()
    {
        for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
            sigaction(SIGNALS[i], &saved_[i], nullptr);
        }
    }
    SignalDispositions(const SignalDispositions&) = delete;
    SignalDispositions& operator=(const SignalDispositions&) = delete;

private:
    static constexpr std::array<int, 9> SIGNALS = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
                                                   SIGINT,  SIGTERM, SIGHUP, SIGPIPE};
    std::array<struct sigaction, SIGNALS.size()> saved_{};
};

void Ngspice::initialise()
{
    const PrivateFolder empty;  // its .spiceinit is looked for here, and there is none
    // Lives to the end of the function, so the dispositions go back after both init calls.
    const SignalDispositions process_signals;
    entries_->init(on_text, on_status, on_exit, on_data, on_init_data, on_background, this);
    int ident = 0;
    entries_->init_sync(on_source, nullptr, on_sync, &ident, this);
    must_reload_ = false;
}

void Ngspice::unload()
{
    if (handle_ != nullptr) {
        dlclose(handle_);  // unmapped: the next dlopen starts it afresh
        handle_ = nullptr;
    }
    entries_ = nullptr;
}

void Ngspice::circuit(const std::vector<std::string>& lines)
{
    // ngspice takes writable char pointers, so it gets a copy. The .end is added before the
    // pointers are taken, as growing the vector could move the strings; the null pointer marks the
    // end of the array.
    std::vector<std::string> copy = lines;
    copy.emplace_back(".end");
    std::vector<char*> pointers;
    for (std::string& line : copy) {
        pointers.push_back(line.data());
    }
    pointers.push_back(nullptr);
    entries_->circ(pointers.data());
}

int Ngspice::command(const std::string& command)
{
    std::string copy = command;
    return entries_->command(copy.data());
}

void Ngspice::breakpoint(double t)
{
    entries_->breakpoint(t);
}

bool Ngspice::running()
{
    return entries_->running();
}

// ngspice's shared library (Debian's libngspice0), loaded at run time, never linked: the one
// instance of a process, the calls simhost makes and the callbacks it answers.
//
// What the library is trusted with, and what not:
//   - it reads .spiceinit from the current folder when it starts (a file that can run
//     commands): it starts in a private empty folder, so that no file of the user's is read;
//   - after it calls its exit callback (an undefined .param, for one), nothing runs until it
//     is unloaded and loaded again: load() does so;
//   - it is one instance per process: one listener at a time.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

struct vecinfoall;
struct vecvaluesall;

// ngspice could not be loaded or used; what() says why (and which package to install).
class NgspiceUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What ngspice calls back, on the thread that runs the transient.
class NgspiceListener {
public:
    virtual ~NgspiceListener() = default;
    virtual void text(const char* line) = 0;             // "stdout ..." or "stderr ..."
    virtual void vectors(const vecinfoall& info) = 0;    // right before a transient
    virtual void point(const vecvaluesall& values) = 0;  // an accepted point
    virtual double source(const char* name, double t) = 0;
    // The solver's next step from t, delta (read and write); redo: the last was rejected;
    // loc: where in the step the call comes from.
    virtual void sync(double t, double& delta, bool redo, int loc) = 0;
    virtual void exited(int status) = 0;
    // The background thread of a transient has ended (ngspice calls it with true then, and
    // with false when the thread starts).
    virtual void background_ended(bool ended) = 0;
};

class Ngspice {
public:
    // The instance of this process.
    static Ngspice& process();

    // Loaded and initialised for listener (again after an exit). Throws NgspiceUnavailable,
    // and when another listener holds it.
    void attach(NgspiceListener& listener);
    void detach(NgspiceListener& listener);

    // Each line of the circuit, as a file would hold them (a title first); the .end is added.
    void circuit(const std::vector<std::string>& lines);
    int command(const std::string& command);
    void breakpoint(double t);
    bool running();
    // Its exit callback came: it must be loaded again before anything else.
    void exited() { must_reload_ = true; }
    bool must_reload() const { return must_reload_; }

    NgspiceListener* listener() const { return listener_; }

private:
    Ngspice() = default;
    void load();
    void unload();
    void initialise();

    void* handle_ = nullptr;
    bool must_reload_ = false;
    NgspiceListener* listener_ = nullptr;
    struct Entries;
    Entries* entries_ = nullptr;
};

// The file name looked up, and the package that has it.
inline constexpr const char* NGSPICE_LIBRARY = "libngspice.so.0";
inline constexpr const char* NGSPICE_PACKAGE = "libngspice0";

// dlopen of file (looked up as the system looks up libraries); throws NgspiceUnavailable,
// naming the file and the package to install, when it cannot be loaded.
void* open_ngspice_library(const char* file);

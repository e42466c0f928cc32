#include "sweep/input_files.h"

#include "os/interrupt.h"
#include "library/needed_libraries.h"
#include "os/platform.h"
#include "scenario/scenario.h"
#ifdef SIMHOST_SPICE
#include "spice/netlist.h"
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* INPUTS_FILE = "inputs.txt";
constexpr const char* PATH_KEYS[] = {"module.library", "reference.file", "spice.netlist"};

std::optional<std::size_t> axis_of(const SweepFile& sweep, const std::string& key)
{
    for (std::size_t i = 0; i < sweep.axes.size(); ++i) {
        if (sweep.axes[i].key == key) {
            return i;
        }
    }
    return std::nullopt;
}

// The file a loaded scenario reads for a path key; empty when it reads none.
fs::path file_for(const Scenario& sc, const std::string& key)
{
    if (key == "module.library") {
        return sc.library;
    }
    if (key == "spice.netlist") {
        return sc.plant.kind == PlantKind::spice ? sc.spice.netlist : fs::path();
    }
    return sc.reference.kind == ReferenceKind::csv ? sc.reference.file : fs::path();
}

// One JSON object on one line, which read_kept takes apart again. JSON escapes a newline inside a
// path, so a record stays on its line, and the replace handler keeps a path that is not valid
// UTF-8 from throwing.
std::string line_of(const InputFile& f)
{
    nlohmann::ordered_json j;
    j["key"] = f.key;
    j["axis"] = f.axis ? nlohmann::json(*f.axis) : nlohmann::json();
    j["value"] = f.value;
    j["path"] = f.path.string();
    j["state"] = f.state;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A file that cannot be opened gives an empty list, and a line that is not a JSON object is passed
// over. A null axis leaves f.axis unset, as for a file every case reads.
std::vector<InputFile> read_kept(const fs::path& file)
{
    std::vector<InputFile> kept;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            continue;
        }
        InputFile f;
        f.key = j.value("key", "");
        if (j.contains("axis") && j["axis"].is_number_unsigned()) {
            f.axis = j["axis"].get<std::size_t>();
        }
        f.value = j.value("value", std::size_t{0});
        f.path = j.value("path", "");
        f.state = j.value("state", "");
        kept.push_back(std::move(f));
    }
    return kept;
}

// Where the sweep gives a file's key, for a message: the [set] line or the axis that names
// it, else the scenario (its own origin of the key, loaded with the sweep's values).
std::string given_at(const SweepFile& sweep, const InputFile& f, const std::string& scenario_origin)
{
    if (f.axis) {
        const Axis& a = sweep.axes[*f.axis];
        return fmt::format("{}: axis {}", a.where, a.key);
    }
    for (const Override& o : sweep.set) {
        if (o.key == f.key) {
            return fmt::format("{}: set {}", o.where, o.key);
        }
    }
    return scenario_origin;
}

// Files that one of the keys makes the cases read, any number of them: each is known by its
// path.
bool read_through_another(const std::string& key)
{
    return key == LOADED_LIBRARY_KEY || key == INCLUDED_FILE_KEY;
}

bool same_place(const InputFile& a, const InputFile& b)
{
    return a.key == b.key && a.axis == b.axis && a.value == b.value && (!read_through_another(a.key) || a.path == b.path);
}

std::string named(const InputFile& f)
{
    return fmt::format("{} ({}{})", f.path.string(), f.key, f.axis ? fmt::format(", axis value {}", f.value + 1) : "");
}

}  // namespace

namespace {

std::string identity_of(const struct stat& st)
{
    return fmt::format("{}:{} {} {}.{:09} {}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The file's state, and its identity when it was opened.
std::string hash_file(const fs::path& file, std::string* identity)
{
    // Opened without waiting (a fifo with no writer would block the open) and looked at
    // through the descriptor, so that what is read is what was judged a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return error == ENOENT ? "missing" : std::string("cannot be read: ") + std::strerror(error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::string("is ") + file_type_name(fs::status(file).type());
    }
    if (identity != nullptr) {
        *identity = identity_of(st);
    }
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::uint64_t size = 0;
    char block[1 << 16];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) != 0;) {
        if (n < 0 && errno == EINTR) {
            n = 0;
        } else if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::string("cannot be read: ") + std::strerror(error);
        }
        if (interrupt_requested()) {  // a large file on a slow disk: Ctrl-C is heard
            ::close(fd);
            throw SweepInterrupted();
        }
        for (ssize_t i = 0; i < n; ++i) {
            hash = (hash ^ static_cast<unsigned char>(block[i])) * 0x100000001b3ull;
        }
        size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return fmt::format("{} bytes, fnv1a64 {:016x}", size, hash);
}

}  // namespace

std::string file_state(const fs::path& file)
{
    return hash_file(file, nullptr);
}

std::string file_identity(const fs::path& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? identity_of(st) : std::string();
}

std::vector<InputFile> input_files(const CaseSpace& space)
{
    const SweepFile& sweep = space.sweep();
    std::vector<InputFile> files;
    // What one load of the scenario reads, for the keys whose files that load stands for:
    // those no axis gives (every case reads them), and the key of the axis it varies.
    auto take = [&](std::optional<std::size_t> varied, std::size_t value) {
        if (interrupt_requested()) {  // an axis of many libraries: each value is a load and a hash
            throw SweepInterrupted();
        }
        Scenario sc;
        try {
            sc = load_scenario(sweep.scenario, space.first_values_overrides(varied, value));
        } catch (const ScenarioError&) {
            return;  // such cases fail, reading nothing
        }
        for (const char* key : PATH_KEYS) {
            const auto axis = axis_of(sweep, key);
            const fs::path path = file_for(sc, key);
            if (path.empty() || (axis && axis != varied)) {
                continue;
            }
            InputFile f{key, fs::absolute(path).lexically_normal(), axis, axis ? value : 0, "", ""};
            if (std::any_of(files.begin(), files.end(), [&](const InputFile& g) { return same_place(f, g); })) {
                continue;
            }
            f.state = hash_file(f.path, &f.identity);
            // A device or a fifo would be read without end, or block: refused as a run
            // refuses it, before the folder is touched.
            if (f.state.rfind("is ", 0) == 0) {
                const bool is_library = f.key == std::string("module.library");
                const bool is_netlist = f.key == std::string("spice.netlist");
                const std::string origin = is_library   ? sc.library_origin
                                           : is_netlist ? sc.spice.netlist_origin
                                                        : sc.reference.file_origin;
                throw SweepError(fmt::format("{}: {}: {}, not a {}", given_at(sweep, f, origin), f.path.string(),
                                             f.state, is_library   ? "library file"
                                                      : is_netlist ? "netlist file"
                                                                   : "CSV file"));
            }
            const bool library = f.key == std::string("module.library");
            const InputFile loader = f;
            files.push_back(std::move(f));
            auto take_read_by_it = [&](const char* read_key, const std::vector<fs::path>& read) {
                for (const fs::path& p : read) {
                    InputFile l{read_key, fs::absolute(p).lexically_normal(), loader.axis, loader.value, "", ""};
                    if (std::none_of(files.begin(), files.end(), [&](const InputFile& g) { return same_place(l, g); })) {
                        l.state = hash_file(l.path, &l.identity);
                        files.push_back(std::move(l));
                    }
                }
            };
            if (library) {
                take_read_by_it(LOADED_LIBRARY_KEY, own_libraries_loaded(loader.path));
            }
#ifdef SIMHOST_SPICE
            if (loader.key == std::string("spice.netlist")) {
                take_read_by_it(INCLUDED_FILE_KEY, netlist_included_files(sc.spice));
            }
#endif
        }
    };
    take(std::nullopt, 0);
    for (std::size_t i = 0; i < sweep.axes.size(); ++i) {
        const std::string& key = sweep.axes[i].key;
        if (key == "module.library" || key == "reference.file" || key == "reference.kind" || key == "spice.netlist" ||
            key == "plant.kind") {
            for (std::size_t j = 0; j < sweep.axes[i].values.size(); ++j) {
                take(i, j);
            }
        }
    }
    return files;
}

bool case_reads(const CaseSpace& space, const InputFile& file, std::int64_t case_number)
{
    if (!file.axis) {
        return true;
    }
    // The last axis changes fastest. With axes of 2, 3 and 4 values, per_point 5 and a file on the
    // middle axis, stride is 4; case 47 is grid point 47 / 5 = 9, then 9 / 4 = 2 and 2 % 3 = 2, so
    // it reads the file of value index 2.
    const auto& axes = space.sweep().axes;
    std::int64_t stride = 1;  // grid points from one value of the axis to its next
    for (std::size_t i = *file.axis + 1; i < axes.size(); ++i) {
        stride *= static_cast<std::int64_t>(axes[i].values.size());
    }
    const auto n = static_cast<std::int64_t>(axes[*file.axis].values.size());
    return static_cast<std::size_t>((case_number / space.per_point() / stride) % n) == file.value;
}

void check_input_files(const CaseSpace& space, const ResultStore& store, const std::vector<InputFile>& now)
{
    const fs::path kept_file = store.state() / INPUTS_FILE;
    const std::vector<InputFile> kept = read_kept(kept_file);
    std::error_code ec;
    const bool recorded = fs::exists(kept_file, ec);  // none: kept by a simhost that kept no files
    for (const InputFile& f : now) {
        const auto was = std::find_if(kept.begin(), kept.end(), [&](const InputFile& k) { return same_place(f, k); });
        std::string how;
        if (was == kept.end()) {
            // A library loaded by one that did not change is one a simhost that kept no loaded
            // libraries did not name; one that changed is named by its loader. Likewise a file
            // a netlist includes, and a netlist, which simhost kept no record of before.
            how = recorded && !read_through_another(f.key) && f.key != "spice.netlist" ? "not read by them" : "";
        } else if (was->path != f.path) {
            how = "was " + was->path.string();
        } else if (was->state != f.state) {
            how = fmt::format("was {}, is now {}", was->state, f.state);
        }
        if (how.empty()) {
            continue;
        }
        for (std::int64_t c = 0; c < store.cases(); ++c) {
            if (c % (1 << 20) == 0 && interrupt_requested()) {
                throw SweepInterrupted();
            }
            if (store.has(c) && case_reads(space, f, c)) {
                throw StoreMismatch(fmt::format("{} holds the results of another sweep: {} changed since case {} ran "
                                                "({}); --restart discards them, or give another -o folder",
                                                store.state().parent_path().string(), named(f), c, how));
            }
        }
    }
    std::string text;
    for (const InputFile& f : now) {
        text += line_of(f);
    }
    std::ifstream in(kept_file, std::ios::binary);
    std::ostringstream before;
    before << in.rdbuf();
    if (!recorded || before.str() != text) {
        write_durably(kept_file, text);
    }
}

std::vector<InputFile> kept_input_files(const fs::path& state_dir)
{
    return read_kept(state_dir / INPUTS_FILE);
}

std::string changed_input_file(const CaseSpace& space, const fs::path& state_dir, const std::vector<std::int64_t>& cases)
{
    for (const InputFile& f : read_kept(state_dir / INPUTS_FILE)) {
        // The cheap test goes first, so a file that none of these cases reads is not hashed.
        if (std::none_of(cases.begin(), cases.end(), [&](std::int64_t c) { return case_reads(space, f, c); })) {
            continue;
        }
        if (const std::string now = file_state(f.path); now != f.state) {
            return fmt::format("{} changed since the sweep was submitted (was {}, is now {})", named(f), f.state, now);
        }
    }
    return {};
}

void InputWatch::look()
{
    if (!changed_.empty()) {
        return;
    }
    for (InputFile& f : files_) {
        const std::string now = file_identity(f.path);
        if (now == f.identity) {
            continue;
        }
        std::string identity;
        std::string state;
        try {
            state = hash_file(f.path, &identity);
        } catch (const SweepInterrupted&) {
            return;  // the engine hears the interrupt itself
        }
        if (state != f.state) {
            changed_ = fmt::format("{} changed during the sweep (was {}, is now {})", named(f), f.state, state);
            return;
        }
        f.identity = identity;
        ++replacements_;
    }
}

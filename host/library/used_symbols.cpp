// The symbols a library uses from others, looked up as the loaders do. See used_symbols.h.
#include "library/used_symbols.h"

#include "library/elf_reader.h"
#include "library/library_file.h"
#include "library/needed_libraries.h"
#include "library/pe_reader.h"
#include "text/words.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

// Names listed in a problem before "and N more".
constexpr std::size_t NAMED = 5;

// One object of a shared object's lookup scope.
struct ScopeObject {
    fs::path path;
    LibraryFacts facts;
    bool own = false;  // the library itself, or a needed one found outside the system's folders
};

// The library and every library the loader loads with it, breadth-first as the loader adds
// them; incomplete says why some could not be read (then no symbol is known to be missing).
struct Scope {
    std::vector<ScopeObject> objects;
    std::string incomplete;
};

fs::path canonical_or_same(const fs::path& file)
{
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(file, ec);
    return ec ? file : canonical;
}

// The needed library as read, or nothing with the reason in why.
std::optional<LibraryFacts> read_needed(const NeededLibrary& needed, std::string& why)
{
    const LibraryBytes bytes = read_library_file(*needed.path, MAX_LIBRARY_BYTES);
    if (!bytes.problem.empty() || bytes.too_large) {
        why = needed.name + " could not be read (" + (bytes.too_large ? "too large" : bytes.problem) + ")";
        return std::nullopt;
    }
    try {
        return read_elf(bytes.data);
    } catch (const InspectDamaged& e) {
        why = needed.name + " is damaged (" + e.what() + ")";
        return std::nullopt;
    }
}

// A needed name the scope already holds is not looked for again: the loader takes the object
// it has loaded under that name. Each object's needs are looked for in its own search paths.
Scope lookup_scope(const fs::path& file, const LibraryFacts& facts)
{
    Scope scope;
    scope.objects.push_back({file, facts, true});
    std::set<std::string> names;
    std::set<fs::path> paths{canonical_or_same(file)};
    for (std::size_t i = 0; i < scope.objects.size(); ++i) {
        const LibrarySearch search = library_search(scope.objects[i].path, scope.objects[i].facts);
        const std::vector<std::string> needs = scope.objects[i].facts.needs;
        for (const std::string& name : needs) {
            if (!names.insert(name).second) {
                continue;
            }
            const NeededLibrary needed = find_needed(name, search);
            if (!needed.path) {
                scope.incomplete = name + " is not found";
                continue;
            }
            if (!paths.insert(canonical_or_same(*needed.path)).second) {
                continue;
            }
            if (scope.objects.size() >= static_cast<std::size_t>(NeedsCheck::MAX_OBJECTS)) {
                scope.incomplete = "it loads more than " + std::to_string(NeedsCheck::MAX_OBJECTS) + " libraries";
                return scope;
            }
            if (auto read = read_needed(needed, scope.incomplete)) {
                scope.objects.push_back({*needed.path, std::move(*read), !needed.in_system_dir});
            }
        }
    }
    return scope;
}

// "a, b, c, d, e and 3 more".
std::string some_of(const std::vector<std::string>& names)
{
    std::vector<std::string> shown(names.begin(), names.begin() + static_cast<long>(std::min(names.size(), NAMED)));
    std::string text = join(shown, ", ");
    if (names.size() > NAMED) {
        text += " and " + std::to_string(names.size() - NAMED) + " more";
    }
    return text;
}

// The problem of one object of the scope whose uses, sorted, nothing defines.
std::string unresolved_problem(const ScopeObject& object, bool library_itself, const std::vector<std::string>& names)
{
    const bool one = names.size() == 1;
    const std::string who = library_itself ? "" : object.path.filename().string() + " (which it needs) ";
    const std::string what = one ? names[0] + ", which" : std::to_string(names.size()) + " symbols that";
    const std::string link = library_itself ? "it" : object.path.filename().string();
    return who + "uses " + what + " neither it nor a library it needs defines" + (one ? "" : ": " + some_of(names)) +
           ": link " + link + " with the " + (one ? "library that defines it" : "libraries that define them") +
           " (-Wl,-z,defs makes the link itself fail on " + (one ? "such a symbol" : "such symbols") + ")";
}

}  // namespace

UsedSymbols check_used_symbols(const fs::path& file, const LibraryFacts& facts)
{
    UsedSymbols result;
    const std::string count = "  symbols it uses from other libraries" +
                              (facts.undefined.empty() ? std::string() : " (" + std::to_string(facts.undefined.size()) + ")") +
                              ": ";
    const Scope scope = lookup_scope(file, facts);
    if (!scope.incomplete.empty()) {
        result.report.push_back(count + "not checked: " + scope.incomplete);
        return result;
    }
    // Symbol versions are left aside: a name defined under any version counts. A use whose
    // version names a library the loader does not find is a needed library missing, which
    // the check of the needs reports.
    std::unordered_set<std::string_view> defined;
    for (const ScopeObject& object : scope.objects) {
        defined.insert(object.facts.exports.begin(), object.facts.exports.end());
    }
    std::size_t missing = 0;
    for (std::size_t i = 0; i < scope.objects.size(); ++i) {
        const ScopeObject& object = scope.objects[i];
        if (!object.own) {
            continue;
        }
        std::vector<std::string> unresolved;
        for (const std::string& name : object.facts.undefined) {
            // A library that uses simuser without defining it has that said of it already.
            if (defined.count(name) == 0 && !(i == 0 && name == "simuser")) {
                unresolved.push_back(name);
            }
        }
        if (!unresolved.empty()) {
            std::sort(unresolved.begin(), unresolved.end());
            result.problems.push_back(unresolved_problem(object, i == 0, unresolved));
            missing += i == 0 ? unresolved.size() : 0;
        }
    }
    result.report.push_back(count + (facts.undefined.empty() ? "none"
                                     : missing == 0          ? "each found in a library it loads"
                                                             : std::to_string(missing) + " found in none of the libraries it loads"));
    return result;
}

namespace {

// The file in folder whose name is name but for case (Windows file names ignore it). An
// imported name is a plain file name; one with a folder in it is looked for nowhere.
std::optional<fs::path> beside(const fs::path& folder, const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
        return std::nullopt;
    }
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) {
        return folder / name;
    }
    const std::string wanted = lower(name);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (lower(it->path().filename().string()) == wanted && it->is_regular_file(ec)) {
            return it->path();
        }
    }
    return std::nullopt;
}

// The exports of the DLL at path, or nothing with the reason in why.
std::optional<LibraryFacts> read_dll(const fs::path& path, std::string& why)
{
    const LibraryBytes bytes = read_library_file(path, MAX_LIBRARY_BYTES);
    if (!bytes.problem.empty() || bytes.too_large) {
        why = bytes.too_large ? "too large" : bytes.problem;
        return std::nullopt;
    }
    if (file_kind(bytes.data) != FileKind::pe) {
        why = "not a DLL";
        return std::nullopt;
    }
    try {
        return read_pe(bytes.data);
    } catch (const InspectDamaged& e) {
        why = std::string("damaged: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace

UsedSymbols check_dll_imports(const fs::path& file, const LibraryFacts& facts)
{
    UsedSymbols result;
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    const fs::path folder = (ec ? file : absolute).parent_path();
    for (const LibraryFacts::DllImports& imports : facts.imports) {
        const std::optional<fs::path> found = beside(folder, imports.dll);
        if (!found) {
            continue;  // on the Windows search path, if anywhere
        }
        const std::string where = "    " + imports.dll + ": " + found->string() + " (beside it): ";
        std::string why;
        const std::optional<LibraryFacts> dll = read_dll(*found, why);
        if (!dll) {
            result.report.push_back(where + "its exports not read: " + why);
            continue;
        }
        const std::unordered_set<std::string_view> exported(dll->exports.begin(), dll->exports.end());
        std::vector<std::string> missing;
        for (const std::string& name : imports.names) {
            if (exported.count(name) == 0) {
                missing.push_back(name);
            }
        }
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        const std::string names = std::to_string(imports.names.size()) + " imported by name";
        if (missing.empty()) {
            result.report.push_back(where + "exports each of the " + names);
            continue;
        }
        result.report.push_back(where + std::to_string(missing.size()) + " of the " + names + " not exported there");
        result.problems.push_back(
            "imports " + some_of(missing) + " from " + imports.dll + ", which the " + imports.dll + " beside it does not " +
            "export: put the " + imports.dll + " it was linked against beside it, or link it against this one");
    }
    return result;
}

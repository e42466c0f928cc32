/*
 * Hands out temporary paths for a run's output files and moves them onto their real names in one
 * pass at the end. stage resolves a name through write_target, which follows links and refuses
 * what is not a regular file, and records the result in staged_; the caller writes to the path it
 * gets back. commit walks staged_ and then sets committed_, which the destructor reads to decide
 * whether staged files and a newly made folder go. Paths in scratch_ are deleted either way.
 */
#include "traces/staged_outputs.h"

#include "os/platform.h"
#include "os/stale_files.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

// An existing folder is used as it is and leaves created_dir_ false, so the destructor will not
// remove it.
StagedOutputs::StagedOutputs(fs::path dir) : dir_(std::move(dir))
{
    std::error_code ec;
    if (fs::is_directory(dir_, ec)) {
        return;
    }
    if (fs::exists(dir_, ec)) {
        throw std::runtime_error(dir_.string() + ": exists and is not a folder");
    }
    fs::create_directories(dir_, ec);
    if (ec) {
        throw std::runtime_error(dir_.string() + ": cannot create the folder: " + ec.message());
    }
    created_dir_ = true;
}

// Each removal takes an error code, so a file that is already gone does not throw out of the
// destructor. The temporaries go first because the folder is removed only when it is empty.
StagedOutputs::~StagedOutputs()
{
    std::error_code ec;
    for (const auto& file : scratch_) {
        fs::remove(file, ec);
    }
    if (!committed_) {
        for (const auto& file : staged_) {
            fs::remove(file.temporary, ec);
        }
        if (created_dir_ && fs::is_empty(dir_, ec)) {
            fs::remove(dir_, ec);
        }
    }
}

fs::path StagedOutputs::temporary_name(const fs::path& final_name)
{
    remove_stale_temporaries(final_name);  // of a simhost that was killed while writing it
    // The temporary lies in the folder of the final name, so the later rename stays within one
    // folder.
    return final_name.parent_path() / temporary_output_name(final_name.filename().string(), current_process_id());
}

fs::path StagedOutputs::write_target(const fs::path& dir, const std::string& name)
{
    const fs::path link = dir / name;
    std::error_code ec;
    fs::path target = link;
    // Follow a chain of links to the name the file will have; the links themselves stay.
    for (int hops = 0; fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
        // The limit ends a loop of links, such as a to b and b to a: forty links are followed and
        // a forty-first is refused.
        if (hops == 40) {
            throw OutputRefused(link.string() + ": too many levels of symbolic links");
        }
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) {
            throw OutputRefused(link.string() + ": cannot read the symbolic link: " + ec.message());
        }
        // A relative link counts from the folder that holds it, not from the working folder:
        // out/a.csv linking to ../b.csv gives out/../b.csv.
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        const std::string through = target == link ? "" : " (through the link to " + target.string() + ")";
        throw OutputRefused(link.string() + through + ": exists and is " + file_type_name(status.type()) +
                            ", not a regular file; nothing written");
    }
    // What the system itself finds at the name: a link it resolves in its own way
    // (/dev/stdout to a pipe) is refused under the name it was given.
    const fs::file_status found = fs::status(link, ec);
    if (fs::exists(found) && !fs::is_regular_file(found)) {
        throw OutputRefused(link.string() + ": exists and is " + file_type_name(found.type()) +
                            ", not a regular file; nothing written");
    }
    // A link to a file that does not exist yet passes only when the folder it points into exists,
    // because the temporary is written there. An empty parent path means the working folder,
    // spelled as a dot for the test.
    if (target != link) {
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        if (!fs::is_directory(folder, ec)) {
            throw OutputRefused(link.string() + ": links to " + target.string() + ", in no existing folder; nothing written");
        }
    }
    return target;
}

void StagedOutputs::check_names(const fs::path& dir, const std::vector<std::string>& names)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (fs::exists(dir, ec)) {
            throw OutputRefused(dir.string() + ": exists and is not a folder");
        }
        return;  // a new folder: every name is free
    }
    for (const auto& name : names) {
        (void)write_target(dir, name);
    }
}

void StagedOutputs::remove_stale(const std::string& name) const
{
    std::error_code ec;
    const fs::path path = final_path(name);
    // symlink_status does not follow links, so a link is told apart here from the file it points
    // to. With status, a link to a file would look like a regular file and the link itself would
    // be removed.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_regular_file(status)) {
        fs::remove(path, ec);
        return;
    }
    if (!fs::is_symlink(status)) {
        return;
    }
    try {
        const fs::path target = write_target(dir_, name);
        if (fs::is_regular_file(fs::symlink_status(target, ec))) {
            fs::remove(target, ec);
        }
    } catch (const OutputRefused&) {
        // A link to something that is not a file: left as it is.
    }
}

fs::path StagedOutputs::stage(const std::string& name)
{
    const fs::path final_name = write_target(dir_, name);
    const fs::path temporary = temporary_name(final_name);
    staged_.push_back({name, temporary, final_name});
    return temporary;
}

fs::path StagedOutputs::scratch(const std::string& name)
{
    const fs::path temporary = temporary_name(dir_ / name);
    scratch_.push_back(temporary);
    return temporary;
}

void StagedOutputs::discard(const std::string& name)
{
    for (auto it = staged_.begin(); it != staged_.end(); ++it) {
        if (it->name == name) {
            std::error_code ec;
            fs::remove(it->temporary, ec);
            staged_.erase(it);
            return;
        }
    }
}

void StagedOutputs::rename_staged(const std::string& name, const std::string& new_name)
{
    auto it = std::find_if(staged_.begin(), staged_.end(), [&](const Staged& s) { return s.name == name; });
    if (it == staged_.end()) {
        throw std::runtime_error(name + ": not staged");
    }
    const fs::path from = it->temporary;
    const fs::path to = stage(new_name);  // may reallocate staged_: it is not used after this
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        // Across file systems a rename cannot move the file: copy it.
        std::error_code copy_ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) {
            throw std::runtime_error(from.string() + ": cannot move to " + to.string() + ": " + copy_ec.message());
        }
    }
    // After a rename the old temporary is gone and this only drops its entry; after a copy it also
    // deletes the source.
    discard(name);
}

void StagedOutputs::commit()
{
    for (const auto& file : staged_) {
        std::error_code ec;
        replace_file(file.temporary, file.final_name, ec);
        if (ec) {
            throw std::runtime_error(file.final_name.string() + ": cannot rename the finished file into place: " + ec.message());
        }
    }
    // Reached only when every replacement worked. A throw above leaves the flag false, and the
    // destructor then deletes the temporaries not yet moved.
    committed_ = true;
}

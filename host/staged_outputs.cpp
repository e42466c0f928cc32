/*
 * Lets a caller write output files under temporary names in the target folder and rename them into
 * place together at the end. Staging only hands out a path and notes it; the caller creates and
 * closes the file before commit(). Without a completed commit, the destructor deletes the staged
 * temporaries; scratch files go either way.
 */
#include "staged_outputs.h"

#include "platform.h"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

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

StagedOutputs::~StagedOutputs()
{
    // The error_code overloads keep the destructor from throwing, and a file never created is no
    // error.
    std::error_code ec;
    for (const auto& file : scratch_) {
        fs::remove(file, ec);
    }
    if (!committed_) {
        for (const auto& [temporary, final_name] : staged_) {
            fs::remove(temporary, ec);
        }
        if (created_dir_ && fs::is_empty(dir_, ec)) {
            fs::remove(dir_, ec);
        }
    }
}

fs::path StagedOutputs::temporary_name(const std::string& name) const
{
    // In process 41, trace.csv becomes .trace.csv.tmp-41, in the same folder, so the rename need
    // not cross file systems.
    return dir_ / ("." + name + ".tmp-" + std::to_string(current_process_id()));
}

fs::path StagedOutputs::stage(const std::string& name)
{
    const fs::path temporary = temporary_name(name);
    staged_.emplace_back(temporary, dir_ / name);
    return temporary;
}

fs::path StagedOutputs::scratch(const std::string& name)
{
    const fs::path temporary = temporary_name(name);
    scratch_.push_back(temporary);
    return temporary;
}

void StagedOutputs::discard(const std::string& name)
{
    const fs::path final_name = dir_ / name;
    for (auto it = staged_.begin(); it != staged_.end(); ++it) {
        if (it->second == final_name) {
            std::error_code ec;
            fs::remove(it->first, ec);
            // Otherwise commit() would try to rename the deleted file and throw.
            staged_.erase(it);
            return;
        }
    }
}

void StagedOutputs::commit()
{
    for (const auto& [temporary, final_name] : staged_) {
        std::error_code ec;
        replace_file(temporary, final_name, ec);
        if (ec) {
            throw std::runtime_error(final_name.string() + ": cannot rename the finished file into place: " + ec.message());
        }
    }
    // After a throw above, this stays false: files already renamed remain, the other temporaries
    // go.
    committed_ = true;
}

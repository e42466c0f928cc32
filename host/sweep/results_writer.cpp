/*
 * Turns stored results into the two result files and the timing file, and sums up which cases are
 * missing or failed. Cases are walked by number, whatever order they ended in, and one is read,
 * written and dropped before the next, so memory does not grow with the rows. A single row of JSON
 * values feeds both the CSV line and the JSON object, which keeps the two in step. The header and
 * the row are built separately and matched by position, so a column added to one must be added to
 * the other at the same place.
 */
#include "sweep/results_writer.h"

#include "scenario/scenario.h"
#include "text/numbers.h"
#include "traces/json_layout.h"
#include "traces/staged_outputs.h"

#include <fmt/format.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

std::string csv_text(const std::string& text)
{
    // Outer spaces are quoted too, since some readers trim them. The empty test must come before
    // front() and back(), which are undefined on an empty string.
    if (text.find_first_of(",\"\r\n") == std::string::npos && (text.empty() || (text.front() != ' ' && text.back() != ' '))) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        out += c;
        // A quote inside a quoted cell is doubled: a"b becomes "a""b".
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

nlohmann::json as_json(const ScenarioValue& v)
{
    return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

// The row of a case: its number, its values, status, message and metrics.
std::vector<nlohmann::json> row_of(const CaseSpace& space, const CaseResult& r, std::size_t columns)
{
    std::vector<nlohmann::json> row{nlohmann::json(r.case_number)};
    // A tolerance without a nominal value has none (the message says why); the rest are there.
    for (const auto& value : space.row_values(r.case_number)) {
        row.push_back(value ? as_json(*value) : nlohmann::json());
    }
    row.emplace_back(r.status);
    row.emplace_back(r.message);
    for (std::size_t i = 0; i < columns; ++i) {
        // A result with fewer metrics than columns is padded with null, so the row keeps the
        // header's length and later cells stay under their names.
        row.push_back(i < r.metrics.size() ? r.metrics[i] : nlohmann::json());
    }
    return row;
}

// Stream writes fail silently and may sit in the buffer, so the flush brings out a full disk while
// an exception can still prevent the commit.
void check(std::ofstream& out, const fs::path& p)
{
    if (!out.flush()) {
        throw std::runtime_error(p.string() + ": cannot write");
    }
}

}  // namespace

std::string csv_cell(const nlohmann::json& v)
{
    if (v.is_array()) {  // a list value such as sensor.range, as TOML writes it
        std::string text;
        for (const auto& x : v) {
            // Elements go through csv_cell themselves, and the joined text is quoted as a whole: 0
            // and 5 give [0, 5], quoted for its comma.
            text += (text.empty() ? "" : ", ") + csv_cell(x);
        }
        return csv_text("[" + text + "]");
    }
    if (v.is_number_float()) {
        return shortest(v.get<double>());
    }
    if (v.is_number_integer() || v.is_boolean()) {
        return v.dump();
    }
    if (v.is_string()) {
        return csv_text(v.get<std::string>());
    }
    return "";
}

void write_results(const fs::path& dir, const CaseSpace& space, const std::vector<std::string>& columns,
                   const ResultStore& store, const SweepAnalysis& analysis)
{
    // Decides the three extra columns for the header and for each row alike; the two must agree,
    // since header[i] names row[i].
    const bool limits = !analysis.limits.empty();
    std::vector<std::string> header{"case"};
    for (const auto& k : space.keys()) {
        header.push_back(k);
    }
    header.emplace_back("status");
    header.emplace_back("message");
    header.insert(header.end(), columns.begin(), columns.end());
    if (limits) {
        header.insert(header.end(), {"limits.pass", "limits.broken", "worst_of"});
    }

    StagedOutputs outputs(dir);
    const fs::path csv_path = outputs.stage("results.csv");
    const fs::path json_path = outputs.stage("results.json");
    const fs::path timing_path = outputs.stage("timing.csv");
    // Binary mode keeps each line end a single \n on platforms that would otherwise translate it.
    std::ofstream csv(csv_path, std::ios::binary), json(json_path, std::ios::binary), timing(timing_path, std::ios::binary);
    std::string line;
    for (std::size_t i = 0; i < header.size(); ++i) {
        line += i == 0 ? "" : ",";
        line += csv_text(header[i]);
    }
    csv << line << "\n";
    // results.json a row at a time: a sweep of 100,000 cases held as one document took 1 GB.
    JsonObjectWriter document(json);
    document.member("cases", space.size());
    document.member("columns", header);
    document.begin_objects("rows");
    timing << "case,status,wall_s,steps_per_second,worker\n";
    for (std::int64_t c = 0; c < space.size(); ++c) {
        const auto r = store.get(c);
        if (!r) {
            continue;
        }
        auto row = row_of(space, *r, columns.size());
        if (limits) {
            // The metrics carry no names of their own, so the verdict needs columns to tell which
            // value a limit applies to.
            const LimitVerdict verdict = case_verdict(analysis.limits, columns, *r);
            row.emplace_back(verdict.pass);
            row.emplace_back(verdict.broken);
            row.emplace_back(worst_of(analysis, c));
        }
        line.clear();
        // The ordered type keeps the keys in header order; plain nlohmann::json would sort them by
        // name.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += i == 0 ? "" : ",";
            line += csv_cell(row[i]);
            object[header[i]] = row[i];
        }
        csv << line << "\n";
        document.object(object);
        timing << c << "," << r->status << "," << shortest(r->wall_s) << "," << shortest(r->steps_per_second) << ","
               << csv_text(r->worker) << "\n";
    }
    document.end_objects();
    // The writer streams, so the analysis can only follow once the rows' list is closed.
    nlohmann::ordered_json after_rows = nlohmann::ordered_json::object();
    add_analysis(after_rows, analysis);
    for (const auto& [key, value] : after_rows.items()) {
        document.member(key, value);
    }
    document.finish();
    // All three files are checked and closed before the commit, so a failed write in one leaves
    // none of them put in place.
    check(csv, csv_path);
    check(json, json_path);
    check(timing, timing_path);
    csv.close(), json.close(), timing.close();
    outputs.commit();
}

// Counting upwards gives both lists the increasing order that CaseList relies on. A case that the
// store has but get returns nothing for counts as not ok, not as missing.
SweepTally tally(const ResultStore& store)
{
    SweepTally t;
    for (std::int64_t c = 0; c < store.cases(); ++c) {
        if (!store.has(c)) {
            t.missing.add(c);
            continue;
        }
        const auto r = store.get(c);
        if (r && r->status == "ok") {
            ++t.ok;
        } else {
            t.not_ok.add(c);
        }
    }
    return t;
}

void CaseList::add(std::int64_t case_number)
{
    ++count_;
    // With a limit of 2, adding 3, 5, 6, 7, 9, 10 keeps 3 and 5, then 6 and 7 extend the open run
    // past the limit. 9 would start a new run, so it is only counted, and from then on so is every
    // later number: the text is "3, 5-7 and 2 more".
    if (more_ == 0 && !runs_.empty() && case_number == runs_.back().second + 1) {
        runs_.back().second = case_number;
        ++kept_;
    } else if (more_ == 0 && kept_ < static_cast<std::int64_t>(limit_)) {
        runs_.emplace_back(case_number, case_number);
        ++kept_;
    } else {
        ++more_;
    }
}

std::string CaseList::text() const
{
    std::string text;
    for (const auto& [first, last] : runs_) {
        text += (text.empty() ? "" : ", ") + (first == last ? std::to_string(first) : fmt::format("{}-{}", first, last));
    }
    return more_ > 0 ? text + fmt::format(" and {} more", more_) : text;
}

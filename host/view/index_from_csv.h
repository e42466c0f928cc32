// A trace.bin made from a trace.csv alone (a run of a simhost before trace.bin, or of
// simhost.exe): the rows counted, then read once with the CSV reader into the same writer a
// run uses, in a private temporary folder of simhost view's own, so that nothing is written
// into the folder being viewed. Memory flat; about ten seconds for ten million rows.
#pragma once

#include <filesystem>

// Writes the index of csv to index; throws CsvError or std::runtime_error.
void index_from_csv(const std::filesystem::path& csv, const std::filesystem::path& index);

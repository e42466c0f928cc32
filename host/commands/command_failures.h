// What the commands share at their end: the partial names of the files a run that stopped
// early leaves, and the ladder that turns failures into one line and an exit status.
#pragma once

#include "side/side_reports.h"

#include <functional>
#include <ostream>
#include <string>

// A file's name for the rows of a run that stopped early: trace.csv -> trace.partial.csv.
std::string partial_name(const std::string& name);

// Runs body and returns its status. Bad input (a scenario, a CSV file, a library, an output
// name) becomes one line on err, "simhost COMMAND: what", and status 2; any other failure
// one line and status 1. The line is printable(): a value in it cannot break it.
int report_failures(const char* command, std::ostream& err, const std::function<int()>& body);

// JSON as simhost writes it: numbers in the shortest form that reads back to the same
// double (NaN and infinities, which JSON lacks, as null), strings escaped.
#pragma once

#include <string>

std::string json_number(double v);
std::string json_string(const std::string& text);

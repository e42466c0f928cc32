// Small text helpers shared by the readers and the reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// text without the blanks (spaces and tabs) at either end.
std::string_view trim(std::string_view text);

// "a, b, c"; empty for no names.
std::string join(const std::vector<std::string>& names, std::string_view separator = ", ");

// Equal when ASCII letters are compared without case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// ASCII lower case.
std::string lower(std::string text);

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

// text for one line of a message: a newline, carriage return or tab as \n, \r or \t and
// every other control byte as \xHH, so that a value quoted in a message (a path, a key, a
// --set value) can neither break the line nor send the terminal a control sequence. Other
// bytes, a backslash and UTF-8 among them, stay as they are.
std::string printable(std::string_view text);

/*
 * Turns one number or one string into the text of a JSON value, quotes included for a string.
 */
#include "traces/json_text.h"

#include "text/numbers.h"

#include <fmt/format.h>

#include <cmath>

std::string json_number(double v)
{
    return std::isfinite(v) ? shortest(v) : "null";
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{:04x}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

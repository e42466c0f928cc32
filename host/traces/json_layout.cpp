/*
 * Lays out JSON values as text by one recursive function, write, which both the whole-document
 * call and JsonObjectWriter use. The writer passes the depth and array state that write would have
 * reached by itself, which keeps the two layouts equal. Its calls must come in document order:
 * member, or begin_objects, object and end_objects, and finish once at the end.
 */
#include "traces/json_layout.h"

#include "text/numbers.h"

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::ordered_json;

constexpr int BROKEN_LEVELS = 3;  // objects at depths 0, 1 and 2 take one line per member

std::string scalar(const Json& v)
{
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? shortest(d) : "null";
    }
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write(std::string& out, const Json& v, int depth, bool in_array)
{
    const bool is_object = v.is_object();
    if (!is_object && !v.is_array()) {
        out += scalar(v);
        return;
    }
    // Without this an empty array would count as an array of objects, as all_of is true for no
    // elements, and be broken over two lines.
    if (v.empty()) {
        out += is_object ? "{}" : "[]";
        return;
    }
    const bool of_objects = std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_object(); });
    // in_array stays true for everything below an array, so an object in a row's cell stays on one
    // line whatever its depth.
    const bool broken = !in_array && (is_object ? depth < BROKEN_LEVELS : of_objects);
    const auto new_line = [&out](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(2 * level), ' ');
    };
    out += is_object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) {
            out += broken ? "," : ", ";
        }
        if (broken) {
            new_line(depth + 1);
        }
        first = false;
        if (is_object) {
            out += scalar(Json(it.key()));
            out += ": ";
        }
        write(out, *it, depth + 1, in_array || !is_object);
    }
    if (broken) {
        new_line(depth);
    }
    out += is_object ? '}' : ']';
}

}  // namespace

std::string json_document(const nlohmann::ordered_json& document)
{
    std::string out;
    write(out, document, 0, false);
    return out + "\n";
}

void JsonObjectWriter::key(const std::string& key)
{
    // The first key also writes the opening brace; finish relies on members_ to know whether there
    // is one to close.
    out_ << (members_ ? ",\n  " : "{\n  ") << scalar(Json(key)) << ": ";
    members_ = true;
}

void JsonObjectWriter::member(const std::string& name, const Json& value)
{
    key(name);
    text_.clear();
    write(text_, value, 1, false);
    out_ << text_;
}

void JsonObjectWriter::begin_objects(const std::string& name)
{
    key(name);
    out_ << '[';
    elements_ = false;
}

void JsonObjectWriter::object(const Json& element)
{
    text_.clear();
    write(text_, element, 2, true);
    out_ << (elements_ ? ",\n    " : "\n    ") << text_;
    elements_ = true;
}

void JsonObjectWriter::end_objects()
{
    out_ << (elements_ ? "\n  ]" : "]");
}

void JsonObjectWriter::finish()
{
    out_ << (members_ ? "\n}\n" : "{}\n");
}

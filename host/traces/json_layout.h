// JSON as simhost's files have it (summary.json, results.json): the document is built with
// nlohmann's types and laid out here, for the two things nlohmann's dump does not do.
//
//   numbers   in the shortest form that reads back to the same double, as trace.csv and
//             results.csv write them ("1", "1e-04"; dump writes 1.0 and 0.0001); NaN and
//             infinities, which JSON lacks, as null
//   layout    objects down to the third level one member per line, two spaces a level; an
//             array on one line, but an array of objects (a run's events, a sweep's rows)
//             one element per line; whatever an array holds on one line
//
// Strings (their escapes, invalid UTF-8 replaced by U+FFFD), integers, booleans and null are
// nlohmann's dump.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

// The document as text, ending with a newline.
std::string json_document(const nlohmann::ordered_json& document);

// An object document written a member at a time, for one too large to hold whole (a sweep's
// rows, one object a case): the same text json_document gives for the object of the same
// members in the same order, an array of objects taken one element at a time.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::ostream& out) : out_(out) {}
    void member(const std::string& key, const nlohmann::ordered_json& value);
    // The member KEY, an array whose elements are objects, given by object() up to end_objects().
    void begin_objects(const std::string& key);
    void object(const nlohmann::ordered_json& element);
    void end_objects();
    // The closing brace and the newline.
    void finish();

private:
    void key(const std::string& key);

    std::ostream& out_;
    std::string text_;
    bool members_ = false;
    bool elements_ = false;
};

// summary.json and results.json as written: numbers laid out as std::to_chars lays out the
// shortest round-trip form (as trace.csv has them), values nlohmann reads back unchanged,
// and the layout the files have kept: objects one member per line, a run's events and a
// sweep's rows one per line.
#include "traces/json_layout.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

std::string to_chars_text(double v)
{
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

TEST(JsonLayout, NumbersAreTheShortestRoundTripAndReadBack)
{
    const double values[] = {0.1,    100.0,   1e-4,     1e-5,   123456.0, 1e21,   1.5e300, -2.5e-300,
                             5e-324, 1e22,    0.3,      2.0 / 3, -1.0,     4096.0, 1e16,   9007199254740993.0,
                             -0.0,   0.0,     1e-7,     6.24e-4};
    for (double v : values) {
        SCOPED_TRACE(to_chars_text(v));
        const std::string text = json_document(Json(v));
        EXPECT_EQ(text, to_chars_text(v) + "\n");
        const Json back = Json::parse(text);
        EXPECT_EQ(back.get<double>(), v);  // -0 is in the text; nlohmann reads it as the integer 0
    }
    for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_EQ(json_document(Json(v)), "null\n");
    }
    EXPECT_EQ(json_document(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808\n");
    EXPECT_EQ(json_document(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615\n");
}

// Names come from file names and libraries: whatever their bytes, the file stays JSON that
// reads back to them (invalid UTF-8 as U+FFFD).
TEST(JsonLayout, StringsReadBack)
{
    const std::string names[] = {"plain", "quote \" and \\ back", "tab\tnew\nline\r", std::string("nul\0bell\x07", 9),
                                 "\x7f delete", "caf\xc3\xa9", "\xe2\x82\xac euro"};
    for (const std::string& name : names) {
        const Json doc = {{name, name}};
        const Json back = Json::parse(json_document(doc));
        EXPECT_EQ(back.begin().key(), name);
        EXPECT_EQ(back.begin().value(), name);
    }
    const Json back = Json::parse(json_document(Json("latin-1 \xe9 name")));
    EXPECT_EQ(back.get<std::string>(), "latin-1 \xef\xbf\xbd name");
}

TEST(JsonLayout, ObjectsOneMemberPerLineAndRowsOnePerLine)
{
    Json doc;
    doc["name"] = "run";
    doc["files"] = {"trace.csv", "summary.json"};
    doc["events"] = Json::array({{{"at_s", 0.5}, {"set", {{"plant.r", 2.0}}}}, {{"at_s", 1.0}, {"set", Json::object()}}});
    doc["none"] = Json::array();
    doc["section"] = {{"size", 1.0}, {"why_null", {{"gain_db", "not a sine"}}}, {"empty", Json::object()}};
    doc["nested"] = {{"a", {{"b", {{"c", 1}}}}}};
    EXPECT_EQ(json_document(doc), R"({
  "name": "run",
  "files": ["trace.csv", "summary.json"],
  "events": [
    {"at_s": 0.5, "set": {"plant.r": 2}},
    {"at_s": 1, "set": {}}
  ],
  "none": [],
  "section": {
    "size": 1,
    "why_null": {
      "gain_db": "not a sine"
    },
    "empty": {}
  },
  "nested": {
    "a": {
      "b": {"c": 1}
    }
  }
}
)");
}

// A document written a member at a time (a sweep's results.json, its rows one by one) is the
// text of the same document laid out whole.
TEST(JsonLayout, AnObjectWrittenAMemberAtATimeIsTheWholeDocumentsText)
{
    const Json row_a = {{"case", 0}, {"plant.r", 0.5}, {"status", "ok"}, {"set", {{"x", 1}}}};
    const Json row_b = {{"case", 1}, {"plant.r", 2.0}, {"status", "failed"}, {"message", "a \"quoted\" line\n"}};
    const Json after = {{"yield", {{"passed", 1}, {"interval_95", {0.1, 0.9}}}}, {"worst", Json::object()}};
    const std::vector<std::vector<Json>> row_sets = {{}, {row_a}, {row_a, row_b, row_a}};
    for (const auto& rows : row_sets) {
        for (const bool analysis : {false, true}) {
            SCOPED_TRACE(std::to_string(rows.size()) + " rows" + (analysis ? " and an analysis" : ""));
            Json whole = {{"cases", 3}, {"columns", {"case", "plant.r", "status"}}, {"rows", Json::array()}};
            std::ostringstream text;
            JsonObjectWriter writer(text);
            writer.member("cases", 3);
            writer.member("columns", whole["columns"]);
            writer.begin_objects("rows");
            for (const Json& row : rows) {
                whole["rows"].push_back(row);
                writer.object(row);
            }
            writer.end_objects();
            if (analysis) {
                for (const auto& [key, value] : after.items()) {
                    whole[key] = value;
                    writer.member(key, value);
                }
            }
            writer.finish();
            EXPECT_EQ(text.str(), json_document(whole));
        }
    }
    std::ostringstream empty;
    JsonObjectWriter(empty).finish();
    EXPECT_EQ(empty.str(), json_document(Json::object()));
}

}  // namespace

/*
 * Collects a warning for each key the scenario gives although its section's kind makes no use of
 * it. keys_of_another_kind walks the table of known keys, asks kind_of for the kind in force and
 * has kinds_text spell out the kinds that would use the key. Nothing is refused here: the caller
 * gets the texts, in the table's order.
 */
#include "scenario/unused_keys.h"

#include "scenario/scenario_keys.h"

#include <fmt/format.h>

namespace {

// The section's kind as the scenario gives it (already checked), or its default.
std::string kind_of(const ScenarioReader& s, std::string_view section)
{
    if (const auto kind = s.string(section, "kind")) {
        return *kind;
    }
    // With no kind given, the key table's own default decides, so a key can be foreign to a kind
    // the user never wrote.
    const DottedKey* key = find_scenario_key(std::string(section) + ".kind");
    const auto fallback = key == nullptr ? std::nullopt : fallback_value(*key->row);
    return fallback ? std::get<std::string>(*fallback) : std::string();
}

// "\"rlc\"", "\"rlc\" or \"dcmotor\"": the kinds that use the key.
std::string kinds_text(std::string_view kinds)
{
    std::string text;
    // rest is cut before the separator is chosen, so an empty rest marks the last kind: "rl rlc
    // dcmotor" gives "rl", "rlc" or "dcmotor".
    for (std::string_view rest = kinds; !rest.empty();) {
        const auto space = rest.find(' ');
        const std::string_view kind = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        text += fmt::format("{}\"{}\"", text.empty() ? "" : rest.empty() ? " or " : ", ", kind);
    }
    return text;
}

}  // namespace

std::vector<std::string> keys_of_another_kind(const ScenarioReader& s)
{
    std::vector<std::string> warnings;
    for (const ScenarioKey& row : scenario_keys()) {
        if (row.kinds.empty() || !s.has(row.section, row.name)) {
            continue;
        }
        const std::string kind = kind_of(s, row.section);
        if (!of_kind(row, kind)) {
            const std::string section(row.section);
            warnings.push_back(s.where(row.section, row.name) + ": " + section + "." + std::string(row.name) +
                               " is not used with " + section + ".kind = \"" + kind + "\" (a key of " +
                               kinds_text(row.kinds) + "); it is ignored");
        }
    }
    return warnings;
}

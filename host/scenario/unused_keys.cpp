#include "scenario/unused_keys.h"

namespace {

// The keys only one kind of its section uses; the section's other keys apply to every kind.
struct KindKey {
    const char* section;
    const char* key;
    const char* kind;  // the kind that uses it
};

constexpr KindKey KIND_KEYS[] = {
    {"reference", "value", "constant"},
    {"reference", "before", "step"},
    {"reference", "after", "step"},
    {"reference", "at", "step"},
    {"reference", "amplitude", "sine"},
    {"reference", "frequency", "sine"},
    {"reference", "offset", "sine"},
    {"reference", "phase", "sine"},
    {"reference", "file", "csv"},
    {"reference", "column", "csv"},
    {"reference", "time_column", "csv"},
    {"plant", "c", "rlc"},
    {"plant", "r_load", "rlc"},
    {"plant", "v0", "rlc"},
    {"plant", "ke", "dcmotor"},
    {"plant", "j", "dcmotor"},
    {"plant", "b", "dcmotor"},
    {"plant", "load_torque", "dcmotor"},
    {"plant", "w0", "dcmotor"},
};

// The section's kind as the scenario gives it (already checked), or its default.
std::string kind_of(const ScenarioReader& s, const std::string& section)
{
    return s.string(section, "kind").value_or(section == "plant" ? "rl" : "");
}

}  // namespace

std::vector<std::string> keys_of_another_kind(const ScenarioReader& s)
{
    std::vector<std::string> warnings;
    for (const KindKey& k : KIND_KEYS) {
        if (!s.has(k.section, k.key)) {
            continue;
        }
        const std::string kind = kind_of(s, k.section);
        if (kind != k.kind) {
            warnings.push_back(s.where(k.section, k.key) + ": " + k.section + "." + k.key + " is not used with " +
                               k.section + ".kind = \"" + kind + "\" (a key of \"" + k.kind + "\"); it is ignored");
        }
    }
    return warnings;
}

// The timing rule's mark (controller/sampling_period.h), kept in the library file for hosts
// to find: the library itself never reads it, and it is not exported. A copy of its own in
// this file, so that no symbol is shared with any other unit.
#include "sampling_period.h"

#include <array>
#include <cstddef>

namespace {

template <std::size_t N>
constexpr std::array<char, N> copy_of(const char (&text)[N])
{
    std::array<char, N> copy{};
    for (std::size_t i = 0; i < N; ++i) {
        copy[i] = text[i];
    }
    return copy;
}

[[gnu::used]] constexpr std::array timing_rule_mark = copy_of(TIMING_RULE_MARK);

}  // namespace

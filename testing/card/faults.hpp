// The faults and presets a test asks of the card through VQU_CARD_FAULTS (syntax in card.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vqu::card {

struct Faults {
    std::vector<std::pair<std::uint32_t, int>> refuse;  // request number, errno
    std::optional<std::uint32_t> reset_answer;
    bool stuck_autoloader = false;
    std::optional<std::uint64_t> mark_stuck_after;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> presets;  // register offset, value
    bool trace = false;
    bool trace_writes = false;  // trace, recording only the writes
    bool unchecked = false;
    bool host_events = false;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> late;  // handover number, milliseconds
    std::optional<std::uint32_t> busy_value;                  // busy-before-execute: the card's mark
    std::optional<std::uint32_t> busy_ms;                     // and how long it holds it (unset: forever)
    std::optional<std::uint32_t> ack_high;                    // high half of gs1 when taking a mark
};

// Parses the directive list; on failure returns nothing and sets `error` to the offending directive.
std::optional<Faults> parse_faults(std::string_view text, std::string& error);

}  // namespace vqu::card

/*
 * Feeds users, keys and values to a row sink depth first, either from a tree in memory or by
 * merging three table cursors. The sink gets no parent names: a key belongs to the user handed
 * before it, and a value to the key before it. Both routes go through RowSink::hand(), which stops
 * calling the sink after its first failure.
 */
#include "plugins/common/profile_rows.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace profile_source {

bool RowSink::hand(CFRESULT (CF_CALL IUserProfileRowSink::*slot)(const CfChar*, uint32_t) noexcept,
                   std::u16string_view text)
{
    if (stopped()) return false;
    if (text.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("a stored text is too long to hand over");
    const CFRESULT handed =
        (sink_.*slot)(text.data(), static_cast<uint32_t>(text.size()));
    if (CF_FAILED(handed)) result_ = handed;
    return !stopped();
}

bool hand_over(const Users& users, RowSink& sink)
{
    for (const auto& [user, keys] : users) {
        if (!sink.user(user)) return false;
        for (const auto& [key, values] : keys) {
            if (!sink.key(key)) return false;
            for (const Text& value : values)
                if (!sink.value(value)) return false;
        }
    }
    return true;
}

namespace {

// The units of a stored text's bytes, copied into `into` (its room kept from row to row).
std::u16string_view units_of(std::string_view stored, Text& into, void (*odd_length)())
{
    // `odd_length` has to throw: for 5 bytes the room below would be 2 units, or 4 bytes, and the
    // copy would run past them.
    if (stored.size() % sizeof(char16_t) != 0) odd_length();
    into.resize(stored.size() / sizeof(char16_t));
    if (!stored.empty()) std::memcpy(into.data(), stored.data(), stored.size());
    return into;
}

}  // namespace

void hand_over(TableCursor& users, TableCursor& keys, TableCursor& values, RowSink& sink, void (*odd_length)())
{
    std::string user;
    std::string key;
    Text units;
    while (users.more() || keys.more() || values.more()) {
        std::string_view first;
        bool any = false;
        // The smallest user among the current rows goes next, so one without a users row still
        // gets its turn: users A and C with a value row under B come out as A, B, C.
        for (const TableCursor* table : {&users, &keys, &values}) {
            if (!table->more()) continue;
            const std::string_view at = table->at(0);
            if (!any || at < first) first = at;
            any = true;
        }
        // Copied because `first` points into a row that the steps below leave behind.
        user.assign(first);
        if (!sink.user(units_of(user, units, odd_length))) return;
        if (users.more() && users.at(0) == user) users.step();
        for (;;) {
            const bool in_keys = keys.more() && keys.at(0) == user;
            const bool in_values = values.more() && values.at(0) == user;
            if (!in_keys && !in_values) break;
            // The smaller key goes first: with b in `keys` and a in `values`, a is handed over
            // with its values while `keys` waits at b.
            key.assign(in_keys && (!in_values || keys.at(1) <= values.at(1)) ? keys.at(1) : values.at(1));
            if (!sink.key(units_of(key, units, odd_length))) return;
            if (in_keys && keys.at(1) == key) keys.step();
            for (; values.more() && values.at(0) == user && values.at(1) == key; values.step())
                if (!sink.value(units_of(values.at(2), units, odd_length))) return;
        }
    }
}

}  // namespace profile_source

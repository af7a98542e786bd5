// A context's rows handed to the component's row sink as a store reads them, with no tree
// between: the sink's first failure stops the handing over and becomes the load's answer.
#ifndef USERPROFILE_COMMON_PROFILE_ROWS_H
#define USERPROFILE_COMMON_PROFILE_ROWS_H

#include <string>
#include <string_view>

#include "cf/cf_result.h"
#include "plugins/common/profile_tree.h"
#include "userprofile/row_source.h"

namespace profile_source {

class RowSink {
public:
    explicit RowSink(IUserProfileRowSink& sink) noexcept : sink_(sink) {}
    RowSink(const RowSink&) = delete;
    RowSink& operator=(const RowSink&) = delete;

    // Each false once the sink refused, this time or before: the store stops reading then.
    // Throws std::length_error for a text beyond what the sink can take.
    bool user(std::u16string_view name) { return hand(&IUserProfileRowSink::User, name); }
    bool key(std::u16string_view name) { return hand(&IUserProfileRowSink::Key, name); }
    bool value(std::u16string_view text) { return hand(&IUserProfileRowSink::Value, text); }

    bool stopped() const noexcept { return CF_FAILED(result_); }
    // RESULT_OK, or the sink's first failure.
    CFRESULT result() const noexcept { return result_; }

private:
    bool hand(CFRESULT (CF_CALL IUserProfileRowSink::*slot)(const CfChar*, uint32_t) noexcept, std::u16string_view text);

    IUserProfileRowSink& sink_;
    CFRESULT result_ = RESULT_OK;
};

// Hands `users` over in their order; false when the sink stopped it.
bool hand_over(const Users& users, RowSink& sink);

// One of a stored context's three tables (users; their keys; the keys' values), read a row
// ahead; a cell is the bytes of a text's 16-bit units in the machine's order.
class TableCursor {
public:
    virtual bool more() const = 0;
    virtual void step() = 0;
    // Column 0 the user, 1 the key, 2 the value; good until the next step.
    virtual std::string_view at(int column) const = 0;

protected:
    ~TableCursor() = default;
};

// Hands over what the three tables hold, reading them side by side. Each table in the order of
// its primary key compared as bytes (user, key, value) hands each user over once with its keys
// and each key once with its values; any other order still hands over the same context. A key or
// value whose user or key row is missing still comes, under its user and key. Throws
// `odd_length` (a stored text of an odd number of bytes) in the store's own terms.
void hand_over(TableCursor& users, TableCursor& keys, TableCursor& values, RowSink& sink,
               void (*odd_length)());

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_PROFILE_ROWS_H

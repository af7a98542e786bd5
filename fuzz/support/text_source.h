// Names and values drawn from the input. Most units come from a small alphabet in which ASCII
// and non-ASCII case pairs, letters whose lower case lies elsewhere, lone and paired
// surrogates and the zero unit all occur, so that folding, ordering and zero-terminated
// matching meet each other often; texts used before come back, in other letter cases.
#ifndef USERPROFILE_FUZZ_TEXT_SOURCE_H
#define USERPROFILE_FUZZ_TEXT_SOURCE_H

#include <vector>

#include "fuzz/support/byte_stream.h"
#include "fuzz/support/text.h"

namespace fuzz {

class TextSource {
public:
    // Longest fresh text, in units.
    explicit TextSource(unsigned longest) : longest_(longest) {}

    // A text or no string at all.
    TextArg next(ByteStream& in);
    // Always a string (possibly of length 0).
    Text text(ByteStream& in);

private:
    Text fresh(ByteStream& in);
    Text again(ByteStream& in, uint8_t how);

    unsigned longest_;
    std::vector<Text> recent_;
};

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_TEXT_SOURCE_H

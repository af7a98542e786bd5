// A caller's name folded for a lookup in the store, by the one folding of the text library.
#ifndef USERPROFILE_FOLDED_NAME_H
#define USERPROFILE_FOLDED_NAME_H

#include "cf/cf_core.h"
#include "framework/text/folding.h"
#include "framework/cxx/cf_string.h"

namespace VizAru {

// The text and the emptiness of CCfString::copy_of(name).fold(), in a buffer of the call's own,
// without a framework string or a record being made, so that finding a name in the store
// allocates nothing (unless the name is too long for the buffer).
class FoldedName : public cf::text::FoldedText<64> {
public:
    explicit FoldedName(CFSTR name) : FoldedText(name, name != nullptr ? CfStringLen(name) : 0) {}

    OrdinalText probe() const noexcept { return OrdinalText{text()}; }
    // A holder of a new framework string with this text: what fold() would have made.
    CCfString holder() const { return CCfString::from_text(text()); }
};

}  // namespace VizAru

#endif  // USERPROFILE_FOLDED_NAME_H

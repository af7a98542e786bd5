// Texts as the fuzz targets and their models see them: 16-bit units, every stored unit kept.
#ifndef USERPROFILE_FUZZ_TEXT_H
#define USERPROFILE_FUZZ_TEXT_H

#include <string>

#include "cf/cf_handles.hpp"
#include "framework/cxx/text_of.h"

namespace fuzz {

using Text = std::u16string;

// A name or value as a caller passes it: no string at all, or a string with these units.
struct TextArg {
    bool present = false;
    Text units;
};

using cf::text_of;                    // every stored unit, inner zeros included
Text up_to_zero(const Text& text);    // the text read as zero-terminated
std::string shown(const Text& text);  // printable, non-ASCII units as \uXXXX
std::string shown(const TextArg& arg);

// A new framework string with exactly these units (a null handle for an absent argument).
cf::unique_string make_string(const Text& text);
cf::unique_string make_string(const TextArg& arg);

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_TEXT_H

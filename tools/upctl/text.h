// Text at the tool's edges: arguments and files are UTF-8, the component speaks framework strings.
#ifndef UPCTL_TEXT_H
#define UPCTL_TEXT_H

#include <string>
#include <string_view>

#include "cf/cf_handles.hpp"
#include "framework/cxx/text_of.h"
#include "framework/text/utf.h"

namespace upctl {

// Inside upctl, text is UTF-8 in which a lone surrogate of the component's 16-bit text keeps a
// three-byte sequence of its own (as UTF-8 would encode the unit if it were allowed), so that
// every unit sequence goes through a backup and a restore exactly. Arguments and shell words
// never hold such a sequence: they are made valid at the edge (valid_text).

// The 16-bit units of `text`: each surrogate sequence becomes its unit; other broken UTF-8 becomes
// U+FFFD (a whole sequence of a value not allowed as one), so that every text reaches the component.
std::u16string utf16_from_utf8(std::string_view text);
// The exact form of 16-bit text: a lone surrogate keeps its own sequence.
std::string utf8_from_utf16(std::u16string_view units);
// What an argument or a shell word holds as text: broken UTF-8 replaced as the component has
// always been given it (an encoded surrogate included), the rest unchanged.
std::string valid_text(std::string_view text);
// Whether `text` holds the sequence of a lone surrogate.
bool holds_surrogate(std::string_view text) noexcept;
// Text for a reader: a lone surrogate shows as the six characters \uXXXX, as the stores'
// readable view shows it.
std::string readable_text(std::string_view text);
// `text` as a JSON string, quotes included: escaped as nlohmann-json writes it, and a lone
// surrogate as its \uXXXX escape, so that the document reads back as the same units.
std::string json_string(std::string_view text);

// A framework string with the text of `text`; throws std::bad_alloc when none can be made.
cf::unique_string framework_string(std::string_view text);

// The exact form of a framework string (lone surrogates kept); empty for null.
std::string utf8_of(CFSTR text);

// A name as the component keeps it: folded by the same table, made from the same platform
// locale.
std::u16string folded_units(std::string_view name);
std::string folded(std::string_view name);

// The units that Windows and Linux stations fold apart: a Linux station lowers each to the unit
// beside it, a Windows station keeps it (measured with folding_table on both, for every common
// user-default locale). A name that holds one is stored and found under two spellings.
struct FoldedApart {
    char16_t unit;
    char16_t linux_lower;
};
inline constexpr FoldedApart kFoldedApart[] = {
    {0x0130, 0x0069}, {0x01C5, 0x01C6}, {0x01C8, 0x01C9}, {0x01CB, 0x01CC}, {0x01F2, 0x01F3},
    {0x03F4, 0x03B8}, {0x1E9E, 0x00DF}, {0x2126, 0x03C9}, {0x212A, 0x006B}, {0x212B, 0x00E5},
};
// For a name that holds such a unit, the warning that says so and the spelling that stations of
// both kinds fold alike; empty for any other name. `what` names the name ("user", "key").
std::string folded_apart_warning(const std::string& what, std::string_view name);

// What the messages show of a text from the input (a file, an argument, a shell line): its first
// kEchoed bytes, whole characters, and its length, so that a huge name, value or number does not
// fill the message.
inline constexpr std::size_t kEchoed = 40;
std::string echoed(std::string_view text);

}  // namespace upctl

#endif  // UPCTL_TEXT_H

// Prints the folding of this station: one line "XXXX YYYY" (hexadecimal) for each 16-bit unit
// that the folding locale lowers to another unit, after a first line naming the platform. Run on
// a Linux station and on a Windows one (or under Wine, with the user-default locale of each
// site), the difference of the outputs is the list of units that the two fold apart.
#include <cstdio>

#include "framework/text/folding.h"

int main()
{
#ifdef _WIN32
    std::printf("# Windows, the user-default locale\n");
#else
    std::printf("# Linux, C.UTF-8\n");
#endif
    const cf::text::FoldingLocale locale;
    if (!locale.has_locale()) {
        std::printf("# no folding locale: names fold unchanged\n");
        return 0;
    }
    for (unsigned unit = 1; unit <= 0xFFFF; ++unit) {
        char16_t text = static_cast<char16_t>(unit);
        locale.lower(&text, 1);
        if (text != unit) std::printf("%04X %04X\n", unit, static_cast<unsigned>(text));
    }
    return 0;
}

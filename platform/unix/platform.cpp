// POSIX only: dlopen for modules, newlocale/towlower_l for folding. The ELF loader needs no
// load notification; the component's module-wide state is built by its static constructors.
#include "platform/platform.h"

#include <dlfcn.h>
#include <locale.h>
#include <wctype.h>

namespace cf::platform {

module_handle load_module(const std::string& path, std::string& error) noexcept
{
    ::dlerror();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        try {
            error = reason != nullptr ? reason : "module could not be loaded";
        } catch (...) {
        }
    }
    return module;
}

void* find_symbol(module_handle module, const char* name) noexcept
{
    return module != nullptr ? ::dlsym(module, name) : nullptr;
}

void unload_module(module_handle module) noexcept
{
    if (module != nullptr) ::dlclose(module);
}

std::string module_folder(const void* address)
{
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool is_absolute_path(const std::string& path) noexcept
{
    return !path.empty() && path.front() == '/';
}

locale_handle create_user_locale() noexcept
{
    locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    return locale;
}

void free_locale(locale_handle locale) noexcept
{
    if (locale != nullptr) ::freelocale(static_cast<locale_t>(locale));
}

void lower_case(locale_handle locale, char16_t* text, std::size_t length) noexcept
{
    if (locale == nullptr) return;
    const auto loc = static_cast<locale_t>(locale);
    for (std::size_t i = 0; i < length; ++i) {
        // Each 16-bit unit on its own, as the 16-bit lower-casing of the other platform does.
        const wint_t lower = ::towlower_l(static_cast<wint_t>(text[i]), loc);
        if (lower <= 0xFFFF) text[i] = static_cast<char16_t>(lower);
    }
}

}  // namespace cf::platform

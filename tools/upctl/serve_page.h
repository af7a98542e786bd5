// The page that `upctl serve` answers with: its files, embedded at build time (web/embed.cmake).
#ifndef UPCTL_SERVE_PAGE_H
#define UPCTL_SERVE_PAGE_H

#include <cstddef>
#include <string_view>

namespace upctl {

struct PageFile {
    const char* path;  // "/index.html"
    const char* type;  // the Content-Type it is served with
    const unsigned char* bytes;
    std::size_t size;
};

// The file served at `path`, or null.
const PageFile* page_file(std::string_view path) noexcept;

}  // namespace upctl

#endif  // UPCTL_SERVE_PAGE_H

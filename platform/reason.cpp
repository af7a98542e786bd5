// A primitive's reason for a failure, kept without anything that can throw; portable code only.
#include "platform/platform.h"

#include <cstring>
#include <new>
#include <utility>

namespace cf::platform {
namespace {

// The longest start of `text` that fits in `room` bytes and ends before a character, not inside
// one (a UTF-8 continuation byte is 10xxxxxx).
std::size_t whole_characters(std::string_view text, std::size_t room) noexcept
{
    if (text.size() <= room) return text.size();
    std::size_t size = room;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0u) == 0x80u) --size;
    return size;
}

}  // namespace

Reason path_reason(const std::string& path, const char* why) noexcept
{
    char text[Reason::kept_size];
    const std::size_t why_size = std::strlen(why);
    const std::size_t room = sizeof text - why_size - 1;
    const std::size_t path_size = path.size() < room ? path.size() : room;
    std::memcpy(text, path.data(), path_size);
    text[path_size] = ' ';
    std::memcpy(text + path_size + 1, why, why_size);
    return Reason(std::string_view(text, path_size + 1 + why_size));
}

Reason::Reason(std::string_view text) noexcept
{
    if (text.size() > kept_size) heap_.reset(new (std::nothrow) char[text.size()]);
    size_ = heap_ ? text.size() : whole_characters(text, kept_size);
    if (size_ > 0) std::memcpy(heap_ ? heap_.get() : kept_, text.data(), size_);
}

Reason::Reason(Reason&& other) noexcept
{
    *this = std::move(other);
}

Reason& Reason::operator=(Reason&& other) noexcept
{
    if (this == &other) return *this;
    heap_ = std::move(other.heap_);
    size_ = std::exchange(other.size_, 0);
    if (!heap_ && size_ > 0) std::memcpy(kept_, other.kept_, size_);
    return *this;
}

}  // namespace cf::platform

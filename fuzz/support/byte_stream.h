// The fuzzer's input read front to back as the choices of one run. Once the bytes are used up
// every choice reads as 0, so that each run ends after finitely many steps.
#ifndef USERPROFILE_FUZZ_BYTE_STREAM_H
#define USERPROFILE_FUZZ_BYTE_STREAM_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

class ByteStream {
public:
    ByteStream(const uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

    bool empty() const noexcept { return used_ >= size_; }
    uint8_t byte() noexcept { return used_ < size_ ? data_[used_++] : 0; }
    uint16_t unit() noexcept { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t word() noexcept { return static_cast<uint32_t>(unit()) | (static_cast<uint32_t>(unit()) << 16); }
    uint64_t wide() noexcept { return static_cast<uint64_t>(word()) | (static_cast<uint64_t>(word()) << 32); }
    // One of `count` choices (count at most 256), from one byte.
    uint32_t below(uint32_t count) noexcept { return count == 0 ? 0 : byte() % count; }
    // True for `in256` of the 256 values of one byte.
    bool chance(uint32_t in256) noexcept { return byte() < in256; }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_BYTE_STREAM_H

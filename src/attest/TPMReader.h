#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmeter {

// Reads big-endian TPM structures field by field. Every read past the end sets the failed
// flag and gives zeros, so a parser reads all its fields and checks `ok()` once at the end.
class TPMReader {
  public:
    explicit TPMReader(std::string_view bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }
    // A TPM2B: a 16-bit size and that many bytes.
    std::string sized() {
        std::uint16_t size = u16();
        if (failed_ || size > bytes_.size() - pos_) {
            failed_ = true;
            return {};
        }
        std::string out(bytes_.substr(pos_, size));
        pos_ += size;
        return out;
    }

    // True when every read stayed inside the input.
    bool ok() const { return !failed_; }
    // True when every read stayed inside the input and the input is used up.
    bool done() const { return !failed_ && pos_ == bytes_.size(); }

  private:
    std::uint64_t take(std::size_t n) {
        if (failed_ || n > bytes_.size() - pos_) {
            failed_ = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            value = (value << 8) | static_cast<std::uint8_t>(bytes_[pos_ + i]);
        }
        pos_ += n;
        return value;
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace quillmeter

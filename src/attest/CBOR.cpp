#include "attest/CBOR.h"

#include <limits>

#include "platform/UTF8.h"

namespace quillmeter {
namespace {

class Decoder {
  public:
    explicit Decoder(std::string_view data) : data_(data) {}

    std::optional<CBOR> item(int depth) {
        if (pos_ >= data_.size()) return std::nullopt;
        auto initial = static_cast<std::uint8_t>(data_[pos_++]);
        int major = initial >> 5;
        auto argument = this->argument(initial & 0x1f);
        if (!argument) return std::nullopt;
        switch (major) {
            case 0:
                return CBOR{*argument};
            case 1:
                return CBOR{CBOR::Negative{*argument}};
            case 2:
            case 3: {
                if (*argument > data_.size() - pos_) return std::nullopt;
                std::string_view payload = data_.substr(pos_, static_cast<size_t>(*argument));
                pos_ += payload.size();
                if (major == 2) return CBOR{CBOR::Bytes{std::string(payload)}};
                return CBOR{CBOR::Text{UTF8::repaired(payload)}};
            }
            case 4: {
                if (depth >= CBOR::kMaxDepth) return std::nullopt;
                // Every item takes at least one byte, so a longer announced count cannot be
                // met; checking first keeps a huge count from reserving memory.
                if (*argument > data_.size() - pos_) return std::nullopt;
                CBOR::Array items;
                items.reserve(static_cast<size_t>(*argument));
                for (std::uint64_t i = 0; i < *argument; ++i) {
                    auto element = item(depth + 1);
                    if (!element) return std::nullopt;
                    items.push_back(std::move(*element));
                }
                return CBOR{std::move(items)};
            }
            case 5: {
                if (depth >= CBOR::kMaxDepth) return std::nullopt;
                if (*argument > (data_.size() - pos_) / 2) return std::nullopt;
                CBOR::Map members;
                for (std::uint64_t i = 0; i < *argument; ++i) {
                    auto key = item(depth + 1);
                    if (!key || key->text() == nullptr) return std::nullopt;
                    auto member = item(depth + 1);
                    if (!member) return std::nullopt;
                    members.insert_or_assign(std::move(std::get<CBOR::Text>(key->value).value),
                                             std::move(*member));
                }
                return CBOR{std::move(members)};
            }
            default:
                // 6 tags, 7 simple values and floats: outside the subset.
                return std::nullopt;
        }
    }

  private:
    // RFC 8949 section 3: 0-23 is the argument itself; 24-27 announce 1, 2, 4 or 8 big-endian
    // bytes; 28-30 are reserved and 31 marks an indefinite length, neither supported here.
    std::optional<std::uint64_t> argument(int info) {
        if (info < 24) return static_cast<std::uint64_t>(info);
        if (info > 27) return std::nullopt;
        size_t length = size_t{1} << (info - 24);
        if (data_.size() - pos_ < length) return std::nullopt;
        std::uint64_t value = 0;
        for (size_t i = 0; i < length; ++i) {
            value = (value << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
        }
        pos_ += length;
        return value;
    }

    std::string_view data_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<CBOR> CBOR::decode(std::string_view data) {
    return Decoder(data).item(0);
}

const CBOR* CBOR::operator[](std::string_view key) const {
    const Map* members = map();
    if (members == nullptr) return nullptr;
    auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

const std::string* CBOR::bytes() const {
    const Bytes* b = std::get_if<Bytes>(&value);
    return b != nullptr ? &b->value : nullptr;
}

const std::string* CBOR::text() const {
    const Text* t = std::get_if<Text>(&value);
    return t != nullptr ? &t->value : nullptr;
}

const std::uint64_t* CBOR::uint() const {
    return std::get_if<std::uint64_t>(&value);
}

std::optional<std::int64_t> CBOR::integer() const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (const auto* n = std::get_if<std::uint64_t>(&value); n != nullptr && *n <= kMax) {
        return static_cast<std::int64_t>(*n);
    }
    if (const auto* n = std::get_if<Negative>(&value); n != nullptr && n->argument <= kMax) {
        return -1 - static_cast<std::int64_t>(n->argument);
    }
    return std::nullopt;
}

const CBOR::Array* CBOR::array() const {
    return std::get_if<Array>(&value);
}

const CBOR::Map* CBOR::map() const {
    return std::get_if<Map>(&value);
}

}  // namespace quillmeter

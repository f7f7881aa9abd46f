#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "usage/MessageUsage.h"

namespace quillmeter {

// Reads the usage of one streamed response (text/event-stream) piece by piece, without
// changing or delaying the body. Understands the Messages API sequence (message_start,
// message_delta, message_stop) and the Responses API's final event (response.completed).
// One parser per response, used from one thread at a time. Malformed lines are ignored; it
// never throws. Memory is bounded by `longestLine`: a longer line is passed over unread, as
// no usage event comes near that size. A usage with a negative count spoils the whole
// stream: it then has no result, and `refusedNegative` says so.
class SSEUsageParser {
  public:
    static constexpr std::size_t longestLine = 16 * 1'048'576;

    // Feeds the next piece of the body, of any length and cut anywhere.
    void feed(std::string_view piece);

    // The message's usage once the stream has signalled its end, otherwise none.
    std::optional<MessageUsage> result() const { return stopped_ ? current_ : std::nullopt; }

    const std::optional<MessageUsage>& current() const { return current_; }
    bool stopped() const { return stopped_; }
    bool refusedNegative() const { return negative_; }
    // The bytes of an unfinished line held until its line feed comes.
    std::size_t buffered() const { return buffer_.size(); }

  private:
    void line(std::string_view line);
    void event(std::string_view json);

    std::string buffer_;     // bytes after the last line feed, not yet handled
    bool overlong_ = false;  // the unfinished line is longer than longestLine and is skipped
    std::optional<MessageUsage> current_;
    bool stopped_ = false;
    bool negative_ = false;  // a usage event held a negative count; nothing is read after it
};

}  // namespace quillmeter

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "usage/MessageUsage.h"
#include "usage/Record.h"
#include "usage/SSEUsageParser.h"

namespace quillmeter {

// Reads the usage of one counted response from its decoded body, piece by piece, whichever
// form the body takes: an event stream goes through the SSE usage parser as it arrives; any
// other body is kept whole and read as one JSON document at the end. What is held is
// bounded: a body that would need more is not counted. The body itself is never changed.
// One reader per response, used from one thread at a time; never throws.
class ResponseUsage {
  public:
    // `eventStream`: the body is a text/event-stream (see isEventStream); otherwise JSON.
    explicit ResponseUsage(bool eventStream = false) : eventStream_(eventStream) {}

    // The most body bytes held at once: a whole JSON body, or an event stream's unfinished
    // line. Usage documents are a few hundred bytes; a reply of the largest model output is
    // a few hundred kilobytes.
    static constexpr std::size_t largestHeld = SSEUsageParser::longestLine;

    // Whether a Content-Type value names an event stream: it begins with "text/event-stream",
    // in exactly that case; parameters such as "; charset=utf-8" may follow.
    static bool isEventStream(std::string_view contentType) {
        return contentType.starts_with("text/event-stream");
    }

    // Takes the next piece of the body, of any length and cut anywhere. Once a JSON body
    // would need more than `largestHeld` bytes, what is held is dropped and the rest is
    // ignored; an event stream passes over a longer line.
    void feed(std::string_view piece);

    // Whether a JSON body outgrew `largestHeld`: it has no usage then.
    bool tooLarge() const { return tooLarge_; }
    // Why such a response is not counted, for the log.
    static std::string tooLargeReason();
    // Logs "<who>: a response was not counted because <why> (request-id <id>)", the id
    // decoded as UTF-8 with invalid bytes replaced and left out when absent.
    static void logNotCounted(std::string_view who, std::string_view why,
                              std::optional<std::string_view> requestId);

    // The body bytes held so far: a JSON body whole, of an event stream its unfinished line.
    std::size_t buffered() const { return eventStream_ ? sse_.buffered() : json_.size(); }

    // Whether an event stream has signalled its end and has a usage. `result` then holds that
    // usage; later pieces may still change it. Always false for a JSON body.
    bool streamEnded() const { return sse_.stopped() && sse_.current().has_value(); }

    // The usage read so far: for an event stream, its usage once it has signalled its end;
    // for a JSON body, the usage of the whole body fed so far (parsed anew on every call).
    // None when there is none.
    std::optional<MessageUsage> result() const;

    // The record of `result` with the response's request-id and Date header values (absent
    // when the header is), each decoded as UTF-8 with invalid bytes replaced, so that the
    // count is kept even when a header is not valid text. None when there is no usage, and
    // none when the usage holds a negative count or the body was too large, which is logged
    // ("quillmeter usage: ...").
    std::optional<Record> record(std::optional<std::string_view> requestId,
                                 std::optional<std::string_view> date) const;

  private:
    bool eventStream_ = false;
    bool tooLarge_ = false;
    SSEUsageParser sse_;  // used for an event stream only
    std::string json_;    // a JSON body so far
};

}  // namespace quillmeter

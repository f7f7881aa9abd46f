#include "proxy/Exchange.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "http/HTTPText.h"
#include "http/Head.h"
#include "http/Route.h"

namespace quillmeter {
namespace {

constexpr std::string_view kEnd = "\r\n\r\n";

// The number of `input` bytes up to and including the first "\r\n\r\n" of `held` followed by
// `input`, where `held` has none of its own; none when there is none yet. Only the last three
// held bytes are looked at again, so a head arriving in many pieces is searched once.
std::optional<std::size_t> headEnd(std::string_view held, std::string_view input) {
    const std::size_t tail = std::min<std::size_t>(3, held.size());
    if (tail > 0) {
        std::string joint(held.substr(held.size() - tail));
        joint.append(input.substr(0, 3));
        const std::size_t at = joint.find(kEnd);
        if (at != std::string::npos) return at + kEnd.size() - tail;
    }
    const void* hit = memmem(input.data(), input.size(), kEnd.data(), kEnd.size());
    if (hit == nullptr) return std::nullopt;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - input.data()) + kEnd.size();
}

// The next bytes of a body of known length: at most `remaining` from the front of `input`,
// taken off `input` and counted off `remaining`.
std::string_view takeCounted(std::int64_t& remaining, std::string_view& input) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(remaining), input.size()));
    const std::string_view piece = input.substr(0, n);
    input.remove_prefix(n);
    remaining -= static_cast<std::int64_t>(n);
    return piece;
}

// Whether a head delimited by `framing` has no body, so that the next head follows at once.
bool hasNoBody(const Framing& framing) {
    return framing.kind() == Framing::Kind::length && framing.remaining() == 0;
}

}  // namespace

// Built lazily: as long as everything passed on is an unchanged prefix of the input, only its
// length is counted, so a body piece costs no copy.
class Exchange::Output {
  public:
    explicit Output(const std::string& input) : input_(input) {}

    // Passes input bytes on unchanged; `piece` views into the input.
    void pass(std::string_view piece) {
        if (!built_ && piece.data() == input_.data() + passed_) {
            passed_ += piece.size();
        } else {
            put(piece);
        }
    }

    // Passes other bytes on: released held-back bytes or a rewritten head.
    void put(std::string_view bytes) {
        if (!built_) {
            out_.assign(input_.data(), passed_);
            built_ = true;
        }
        out_.append(bytes);
    }

    std::string take(std::string&& input) && {
        if (built_) return std::move(out_);
        input.resize(passed_);
        return std::move(input);
    }

  private:
    const std::string& input_;
    std::string out_;
    std::size_t passed_ = 0;
    bool built_ = false;
};

std::string Exchange::fromClient(std::string input) {
    Output out(input);
    std::string_view left = input;
    while (!left.empty()) {
        if (piped_) {
            passAfterGivingUp(out, left);
            break;
        }
        switch (client_.kind()) {
            case Framing::Kind::head:
                readRequestHead(out, left);
                break;
            case Framing::Kind::length:
                passLengthBody(out, left);
                break;
            case Framing::Kind::chunked:
                passChunkedBody(out, left);
                break;
            case Framing::Kind::untilClose:
                out.pass(left);
                left = {};
                break;
            case Framing::Kind::untrusted:
                giveUp();
                break;
        }
    }
    return std::move(out).take(std::move(input));
}

void Exchange::passAfterGivingUp(Output& out, std::string_view& left) {
    // The server side may have given up while a request head was held back here: those bytes
    // go first.
    if (client_.kind() == Framing::Kind::head && !client_.buffered().empty()) {
        out.put(client_.buffered());
        client_ = Framing::head();
    }
    out.pass(left);
    left = {};
}

void Exchange::readRequestHead(Output& out, std::string_view& left) {
    std::string& held = client_.buffered();
    const std::optional<std::size_t> end = headEnd(held, left);
    if (!end) {
        if (held.size() + left.size() > kLargestHead) {
            if (!held.empty()) out.put(held);
            held.clear();
            giveUp();  // the rest of the input passes
            return;
        }
        held.append(left);
        left = {};
        return;
    }
    // The head ends within this input: the bytes after it are a suffix of `left`.
    std::string_view bytes = left.substr(0, *end);
    left.remove_prefix(*end);
    const bool wasHeld = !held.empty();
    if (wasHeld) {
        held.append(bytes);
        bytes = held;
    }
    request(bytes, wasHeld, out);
}

void Exchange::request(std::string_view bytes, bool wasHeld, Output& out) {
    // The head as received goes on: from this input without a copy, or from the buffer when
    // its start was held back.
    auto release = [&] { wasHeld ? out.put(bytes) : out.pass(bytes); };
    const Head head = std::move(Head::split(bytes)->first);

    // request-line = method SP request-target SP HTTP-version (RFC 9112 section 3)
    const auto parts = HTTPText::words(head.lines.front());
    std::optional<Framing> framing;
    if (parts.size() == 3 && parts[2].starts_with("HTTP/1.")) {
        framing = head.framing(false);
    }
    if (!framing) {
        release();
        client_.buffered().clear();
        giveUp();
        return;
    }
    const auto route = Route::resolve(parts[0], parts[1]);
    const bool counted = route && route->records;
    if (counted) {
        std::string rewritten = head.askingForIdentity();
        if (rewritten == head.raw) {
            release();
        } else {
            out.put(rewritten);
        }
    } else {
        release();
    }
    owed_.push_back(Owed{counted, parts[0] == "HEAD"});
    // `bytes` may view into the old buffer: it is not used from here on.
    client_ = hasNoBody(*framing) ? Framing::head() : std::move(*framing);
}

void Exchange::passLengthBody(Output& out, std::string_view& left) {
    out.pass(takeCounted(client_.remaining(), left));
    if (client_.remaining() == 0) client_ = Framing::head();
}

void Exchange::passChunkedBody(Output& out, std::string_view& left) {
    ChunkedBody& body = client_.body();
    const auto c = body.consume(left, [](std::string_view) {});
    out.pass(c.raw);
    left = c.rest;
    if (body.failed()) {
        client_ = Framing::untrusted();
        giveUp();
    } else if (body.done()) {
        client_ = Framing::head();
    }
}

std::vector<Record> Exchange::fromServer(std::string_view input) {
    std::vector<Record> records;
    while (!input.empty() && !piped_) {
        switch (server_.kind()) {
            case Framing::Kind::head:
                readResponseHead(input, records);
                break;
            case Framing::Kind::length:
                readLengthBody(input, records);
                break;
            case Framing::Kind::chunked:
                readChunkedBody(input, records);
                break;
            case Framing::Kind::untilClose:
                feedBody(input, records);
                input = {};
                break;
            case Framing::Kind::untrusted:
                giveUp();
                break;
        }
    }
    return records;
}

void Exchange::readResponseHead(std::string_view& input, std::vector<Record>& records) {
    std::string& held = server_.buffered();
    const std::optional<std::size_t> end = headEnd(held, input);
    if (!end) {
        if (held.size() + input.size() > kLargestHead) {
            held.clear();
            giveUp();
        } else {
            held.append(input);
        }
        input = {};
        return;
    }
    std::string_view bytes = input.substr(0, *end);
    if (!held.empty()) {
        held.append(bytes);
        bytes = held;
    }
    Head head = std::move(Head::split(bytes)->first);
    input.remove_prefix(*end);
    server_ = Framing::head();
    response(head, records);
}

void Exchange::response(const Head& head, std::vector<Record>& records) {
    // status-line = HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112 section 4)
    const auto parts = HTTPText::words(head.lines.front());
    std::int64_t status = 0;
    if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) return giveUp();
    const char* first = parts[1].data();
    const char* last = first + parts[1].size();
    const auto [ptr, ec] = std::from_chars(first, last, status);
    if (ec != std::errc() || ptr != last) return giveUp();

    reading_.reset();
    if (status == 101) return giveUp();          // the connection switches protocols
    if (status >= 100 && status <= 199) return;  // interim: the final response still follows
    if (owed_.empty()) return giveUp();
    const Owed owed = owed_.front();
    owed_.pop_front();

    // RFC 9112 section 6.3: no body after HEAD, 204 or 304, whatever the head says.
    std::optional<Framing> framing;
    if (owed.isHead || status == 204 || status == 304) {
        framing = Framing::length(0);
    } else {
        framing = head.framing(true);
        if (!framing) return giveUp();
    }

    startReading(head, owed, status);
    if (hasNoBody(*framing)) {
        finishReading(records);  // the body is empty and complete; `server_` stays at head
    } else {
        server_ = std::move(*framing);
    }
}

void Exchange::startReading(const Head& head, const Owed& owed, std::int64_t status) {
    if (!owed.records || status != 200) return;
    // The request asked for identity, but a server may encode all the same; the client gets
    // the bytes as sent, and only the reading decodes them.
    std::optional<ContentDecoder> decoder;
    const auto coding = head.value("content-encoding");
    if (coding && !HTTPText::equalsIgnoringCase(HTTPText::trimmed(*coding), "identity")) {
        if (!ContentDecoder::decodes(*coding)) return;
        decoder.emplace();
    }
    const auto type = head.value("content-type");
    reading_ = Reading{ResponseUsage(type && ResponseUsage::isEventStream(*type)),
                       head.value("request-id"), head.value("date"), std::move(decoder)};
}

void Exchange::readLengthBody(std::string_view& input, std::vector<Record>& records) {
    feedBody(takeCounted(server_.remaining(), input), records);
    if (server_.remaining() == 0) {
        server_ = Framing::head();
        finishReading(records);
    }
}

void Exchange::readChunkedBody(std::string_view& input, std::vector<Record>& records) {
    ChunkedBody& body = server_.body();
    // The payload goes to the reading as it is decoded, without a copy.
    const auto c = body.consume(input, [&](std::string_view data) { feedBody(data, records); });
    input = c.rest;
    if (body.failed()) {
        server_ = Framing::untrusted();
        giveUp();
    } else if (body.done()) {
        server_ = Framing::head();
        finishReading(records);
    }
}

void Exchange::feedBody(std::string_view piece, std::vector<Record>& records) {
    if (!reading_) return;
    if (reading_->decoder) {
        feedEncoded(piece);
        if (!reading_) return;
    } else {
        reading_->usage.feed(piece);
        if (reading_->usage.tooLarge()) {
            dropReading(ResponseUsage::tooLargeReason());
            return;
        }
    }
    // An event stream that has ended with a usage is counted now, even if more of the body
    // follows (the rest is not read).
    if (reading_->usage.streamEnded()) finishReading(records);
}

void Exchange::feedEncoded(std::string_view piece) {
    Reading& r = *reading_;
    // Decoding stops as soon as the stream has its final usage or too much is held.
    const bool sound = r.decoder->feed(piece, [&r](std::string_view decoded) {
        r.usage.feed(decoded);
        return !r.usage.streamEnded() && !r.usage.tooLarge();
    });
    if (r.usage.streamEnded()) return;
    if (!sound) {
        dropReading("its compressed body is corrupt");
    } else if (r.usage.tooLarge()) {
        dropReading(ResponseUsage::tooLargeReason());
    }
}

void Exchange::dropReading(const std::string& why) {
    ResponseUsage::logNotCounted("quillmeter proxy", why, reading_->requestId);
    reading_.reset();
}

void Exchange::finishReading(std::vector<Record>& records) {
    if (!reading_) return;
    // An event stream that ended with a usage was finished as soon as it did, so a stream
    // still read here has none; a JSON body is read whole now.
    if (auto record = reading_->usage.record(reading_->requestId, reading_->date)) {
        records.push_back(std::move(*record));
    }
    reading_.reset();
}

bool Exchange::busy() const {
    if (piped_) return false;
    if (reading_) return true;
    return std::any_of(owed_.begin(), owed_.end(), [](const Owed& o) { return o.records; });
}

bool Exchange::awaitingResponse() const {
    if (piped_) return false;
    if (!owed_.empty()) return true;
    return server_.kind() != Framing::Kind::head || !server_.buffered().empty();
}

std::string_view Exchange::heldBack() const {
    return client_.kind() == Framing::Kind::head ? std::string_view(client_.buffered())
                                                 : std::string_view();
}

}  // namespace quillmeter

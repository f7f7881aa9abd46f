// Plays both directions of a connection through an exchange, interleaved as the input says,
// and checks that the connection's bytes are never harmed: what the exchange passes to the
// server (plus what it still holds back) is the client's bytes with, at most, whole
// Accept-Encoding lines replaced by "Accept-Encoding: identity"; the same bytes fed one at a
// time come out the same and give up at the same point; every record can be encoded.
//
// Input: a sequence of operations, each a byte `h` followed by (h >> 1) + 1 bytes of data,
// sent by the client when h is odd and by the server when it is even.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "proxy/Exchange.h"

namespace quillmeter::fuzz::exchange {

namespace {

using quillmeter::fuzz::check;

struct Op {
    bool fromClient;
    std::string_view bytes;
};

struct Played {
    std::string toServer;
    std::size_t records = 0;
    bool piped = false;
};

Played play(const std::vector<Op>& ops, bool byteByByte) {
    quillmeter::Exchange exchange;
    Played out;
    for (const Op& op : ops) {
        const std::size_t step = byteByByte ? 1 : op.bytes.size();
        for (std::size_t at = 0; at < op.bytes.size(); at += step) {
            const std::string_view piece = op.bytes.substr(at, step);
            if (op.fromClient) {
                out.toServer += exchange.fromClient(std::string(piece));
            } else {
                for (const quillmeter::Record& r : exchange.fromServer(piece)) {
                    check(r.encoded().ok());
                    ++out.records;
                }
            }
        }
    }
    out.toServer += exchange.heldBack();
    out.piped = exchange.piped();
    if (out.piped) check(!exchange.busy());
    return out;
}

// `line` is an Accept-Encoding header line: it begins with "accept-encoding:" in any case.
bool acceptEncoding(std::string_view line) {
    static constexpr std::string_view name = "accept-encoding:";
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

std::vector<std::string_view> lines(std::string_view bytes) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = bytes.find("\r\n");
        out.push_back(bytes.substr(0, at));
        if (at == std::string_view::npos) return out;
        bytes.remove_prefix(at + 2);
    }
}

}  // namespace

QUILLMETER_FUZZ_TARGET(Exchange) {
    std::vector<Op> ops;
    std::string sent;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t h = data[at++];
        const std::string_view bytes = input.substr(at, (h >> 1) + 1u);
        at += bytes.size();
        ops.push_back(Op{(h & 1) != 0, bytes});
        if ((h & 1) != 0) sent.append(bytes);
    }

    const Played whole = play(ops, false);
    const Played single = play(ops, true);
    check(whole.toServer == single.toServer && whole.piped == single.piped);

    const auto in = lines(sent);
    const auto out = lines(whole.toServer);
    check(in.size() == out.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        check(in[i] == out[i] || (acceptEncoding(in[i]) && out[i] == "Accept-Encoding: identity"));
    }
    return 0;
}

}  // namespace quillmeter::fuzz::exchange

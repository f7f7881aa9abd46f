// Feeds arbitrary bytes to what the publishing server reads from outside besides the published
// body (which PublishedBodyFuzzer covers): a gist as GitHub describes it, a Range header, an
// X-Forwarded-For header, and text to escape for a page. Must never throw or crash; a range
// stays inside the file, a client address is the peer or one entry of the header, and escaped
// text holds no character that could open markup or close an attribute.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "server/ClientAddress.h"
#include "server/GistClient.h"
#include "server/HTML.h"
#include "server/ReleaseFiles.h"

namespace quillmeter::fuzz::server_inputs {

QUILLMETER_FUZZ_TARGET(ServerInputs) {
    using namespace quillmeter;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    (void)GistClient::read(bytes);

    for (std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}}) {
        const auto r = ReleaseFiles::range(bytes, fileSize);
        if (r.kind == ReleaseFiles::Range::Kind::part && (r.first > r.last || r.last >= fileSize)) {
            std::abort();
        }
    }

    const std::string client = ClientAddress::resolve("10.0.0.1", bytes, {"10.0.0.1"});
    if (client != "10.0.0.1" && bytes.find(client) == std::string_view::npos) std::abort();

    const std::string escaped = HTML::escape(bytes);
    if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();
    return 0;
}

}  // namespace quillmeter::fuzz::server_inputs

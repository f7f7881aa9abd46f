#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace quillmeter {

// The device identities a data directory has had. The current identity's files stand at the
// top of the data directory, as the signer writes them. Each earlier identity, once closed,
// sits whole in a folder of its own, "generations/<n>" (n = 1, 2, ... in the order they were
// closed), holding what it needs to be checked on its own: its "key-id", "attestation.b64",
// "ledger.jsonl" and "summary.json", the history files its summaries carry, and the
// "gist-id" and "github-login" that published it. Closed generations are never written
// again.
//
// Closing is crash-safe: the files are linked (or, across file systems, copied) into
// "generations/.closing-<n>", which is renamed to "generations/<n>" in one step; only then
// do the current identity's own files leave the top, "key-id" last. Until that rename the
// data directory is as it was; after it, the close is finished by whoever looks next
// (`finishInterrupted`, which every reader of the layout calls first): a top-level "key-id"
// equal to the last closed generation's is a leftover of the move.
class Generations {
  public:
    static constexpr std::string_view kFolder = "generations";

    // One closed generation.
    struct Closed {
        int number = 0;
        std::filesystem::path dir;
        std::string keyId;       // "" when its key-id cannot be read
        std::string format;      // its attestation's "fmt", "" when unreadable
        std::int64_t lines = 0;  // non-empty ledger lines
    };

    // The closed generations of `data`, oldest first. Folders that are not a number, and
    // the half-made ".closing-<n>", are not generations.
    static std::vector<Closed> closed(const std::filesystem::path& data);

    // The steps of a close, for a test that stops it halfway.
    enum class Step { linked, renamed, removedOne };

    // Closes the current identity as generation n (the next number) and gives n. Fails when
    // there is no current "key-id", or with the file system's error (the data directory is
    // then as it was, or the close finishes on the next look). `after` (tests) is called
    // after each step.
    static Result<int> close(const std::filesystem::path& data,
                             const std::function<void(Step)>& after = {});

    // Whether a close was interrupted after its decisive step: the top-level "key-id" is the
    // last closed generation's.
    static bool interrupted(const std::filesystem::path& data);

    // Finishes a close a crash interrupted, and removes a half-made ".closing-<n>".
    static Result<void> finishInterrupted(const std::filesystem::path& data);

    // The attestation format ("fmt") of the "attestation.b64" in `dir`; none when there is
    // none or it does not decode.
    static std::optional<std::string> format(const std::filesystem::path& dir);

    // The non-empty lines of the "ledger.jsonl" in `dir` (0 when it cannot be read).
    static std::int64_t ledgerLines(const std::filesystem::path& dir);

    // "TPM", "software" or the format itself, for people.
    static std::string kindName(std::string_view format);
};

}  // namespace quillmeter

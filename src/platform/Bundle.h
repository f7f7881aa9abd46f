#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmeter {

// The relocatable bundle the program runs from: bin/quillmeter, with its resources in
// share/quillmeter beside it. The build tree has the same layout as an install.
class Bundle {
  public:
    explicit Bundle(std::filesystem::path root) : root_(std::move(root)) {}

    // The bundle of the running executable (from /proc/self/exe).
    static Bundle current();
    // The bundle that holds the given executable (its directory's parent).
    static Bundle ofExecutable(const std::filesystem::path& executable);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path executable() const { return root_ / "bin" / "quillmeter"; }
    std::filesystem::path resources() const { return root_ / "share" / "quillmeter"; }

    // A text member of the bundle's share/quillmeter/Info.json ("CFBundleIdentifier",
    // "CFBundleShortVersionString", "CFBundleVersion"); none when the file is missing, not
    // JSON, far larger than an Info.json is, or has no such text.
    std::optional<std::string> info(std::string_view key) const;

    // Who installed the bundle and so owns its files: "package" when a package manager did
    // (the install rule writes "QuillmeterInstalledBy" into Info.json); none for a bundle the
    // user unpacked or built, which replaces itself when an update comes.
    std::optional<std::string> installedBy() const { return info("QuillmeterInstalledBy"); }

  private:
    std::filesystem::path root_;
};

}  // namespace quillmeter

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quillmeter::test {

// A fresh directory under the system's temporary folder, removed with everything in it when
// the object goes away. Tests use it as HOME and as data directory; they never touch the
// user's real home.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `bytes` to `name` below the directory, creating parent folders.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    // The content of `name` below the directory; empty when it is missing.
    std::string read(const std::string& name) const;

  private:
    std::filesystem::path path_;
};

// The permission bits of `path` (0 when it does not exist).
mode_t modeOf(const std::filesystem::path& path);

}  // namespace quillmeter::test

#include "update/LibArchive.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quillmeter {
namespace {

// libarchive 3 has kept this name for its ABI since 2011.
constexpr const char* kLibrary = "libarchive.so.13";

template <typename Function>
bool resolve(void* library, const char* name, Function& out) {
    out = reinterpret_cast<Function>(::dlsym(library, name));
    return out != nullptr;
}

}  // namespace

Result<const LibArchive*> LibArchive::load() {
    static std::mutex mutex;
    static LibArchive functions;
    static bool loaded = false;
    std::lock_guard lock(mutex);
    if (loaded) return &functions;

    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return fail(std::string("cannot load ") + kLibrary + ": " + (why ? why : "unknown"));
    }
    LibArchive f;
    const bool complete =
        resolve(library, "archive_read_new", f.read_new) &&
        resolve(library, "archive_read_free", f.read_free) &&
        resolve(library, "archive_read_support_format_zip", f.read_support_format_zip) &&
        resolve(library, "archive_read_open_filename", f.read_open_filename) &&
        resolve(library, "archive_read_next_header", f.read_next_header) &&
        resolve(library, "archive_read_data", f.read_data) &&
        resolve(library, "archive_error_string", f.error_string) &&
        resolve(library, "archive_entry_pathname", f.entry_pathname) &&
        resolve(library, "archive_entry_pathname_utf8", f.entry_pathname_utf8) &&
        resolve(library, "archive_entry_symlink", f.entry_symlink) &&
        resolve(library, "archive_entry_symlink_utf8", f.entry_symlink_utf8) &&
        resolve(library, "archive_entry_hardlink", f.entry_hardlink) &&
        resolve(library, "archive_entry_filetype", f.entry_filetype) &&
        resolve(library, "archive_entry_perm", f.entry_perm) &&
        resolve(library, "archive_entry_size", f.entry_size) &&
        resolve(library, "archive_entry_size_is_set", f.entry_size_is_set);
    if (!complete) {
        ::dlclose(library);
        return fail(std::string(kLibrary) + " lacks a function this program uses");
    }
    functions = f;
    loaded = true;
    return &functions;
}

}  // namespace quillmeter

#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "platform/Result.h"

namespace quillmeter {

// The functions of libarchive that unpacking an update uses, from the library loaded the
// first time one is asked for. Only an update unpacks an archive, so a running program that
// never updates never maps libarchive, nor the XML and Unicode libraries it brings along.
//
// Thread-safe; the library stays loaded for the life of the process.
class LibArchive {
  public:
    // The functions, or why the library couldn't be loaded (it is asked again next time).
    static Result<const LibArchive*> load();

    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_format_zip) read_support_format_zip = nullptr;
    decltype(&::archive_read_open_filename) read_open_filename = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8 = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
};

}  // namespace quillmeter

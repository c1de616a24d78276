// The archive library's functions, loaded with the first archive the agent writes or reads rather
// than at start: it brings nine libraries of its own (ICU among them) that most agents never need.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.hpp"
#include "base/shared_library.hpp"

namespace kelto {

// Holds libarchive's entry points as a table of function pointers, filled at run time from the
// shared library. Taking decltype of each declaration gives the pointer the header's exact
// signature without making the program refer to the symbol at link time. The table serves two
// flows, writing zip archives to a descriptor and reading gzipped tar from memory, and both share
// the entry functions and the error text.
struct LibArchive {
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_new) entry_new = nullptr;
  // For entries made with entry_new; the entry that read_next_header hands out belongs to the
  // reader.
  decltype(&::archive_entry_free) entry_free = nullptr;
  // The header is written from the entry as it stands, so these setters have to run before
  // write_header.
  decltype(&::archive_entry_set_pathname_utf8) entry_set_pathname_utf8 = nullptr;
  decltype(&::archive_entry_set_filetype) entry_set_filetype = nullptr;
  decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&::archive_entry_set_mtime) entry_set_mtime = nullptr;
  decltype(&::archive_entry_set_size) entry_set_size = nullptr;
  // Strings from the getters belong to the entry, and the reader reuses its entry for the next
  // header: copy what must last.
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_write_new) write_new = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_write_set_format_zip) write_set_format_zip = nullptr;
  decltype(&::archive_write_zip_set_compression_deflate) write_zip_set_compression_deflate = nullptr;
  // Blocking decides how output is grouped and whether the last block is padded; the block size
  // has to be set before opening.
  decltype(&::archive_write_set_bytes_per_block) write_set_bytes_per_block = nullptr;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block = nullptr;
  // The descriptor stays the caller's to close.
  decltype(&::archive_write_open_fd) write_open_fd = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data) write_data = nullptr;
  // Zip's central directory goes out here, so successful data writes alone do not mean a complete
  // archive.
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  // The filter and the format have to be enabled before the archive is opened.
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  // Reads the buffer in place, so it must outlive the reading.
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;

  // TRY returns at the first name that fails to bind, leaving the later pointers null, so the
  // table is usable only after success. A pointer added above needs its line here too.
  Status bind(const SharedLibrary& lib) {
    TRY(lib.bind(error_string, "archive_error_string"));
    TRY(lib.bind(entry_new, "archive_entry_new"));
    TRY(lib.bind(entry_free, "archive_entry_free"));
    TRY(lib.bind(entry_set_pathname_utf8, "archive_entry_set_pathname_utf8"));
    TRY(lib.bind(entry_set_filetype, "archive_entry_set_filetype"));
    TRY(lib.bind(entry_set_perm, "archive_entry_set_perm"));
    TRY(lib.bind(entry_set_mtime, "archive_entry_set_mtime"));
    TRY(lib.bind(entry_set_size, "archive_entry_set_size"));
    TRY(lib.bind(entry_pathname, "archive_entry_pathname"));
    TRY(lib.bind(entry_filetype, "archive_entry_filetype"));
    TRY(lib.bind(entry_hardlink, "archive_entry_hardlink"));
    TRY(lib.bind(entry_perm, "archive_entry_perm"));
    TRY(lib.bind(entry_symlink, "archive_entry_symlink"));
    TRY(lib.bind(write_new, "archive_write_new"));
    TRY(lib.bind(write_free, "archive_write_free"));
    TRY(lib.bind(write_set_format_zip, "archive_write_set_format_zip"));
    TRY(lib.bind(write_zip_set_compression_deflate, "archive_write_zip_set_compression_deflate"));
    TRY(lib.bind(write_set_bytes_per_block, "archive_write_set_bytes_per_block"));
    TRY(lib.bind(write_set_bytes_in_last_block, "archive_write_set_bytes_in_last_block"));
    TRY(lib.bind(write_open_fd, "archive_write_open_fd"));
    TRY(lib.bind(write_header, "archive_write_header"));
    TRY(lib.bind(write_data, "archive_write_data"));
    TRY(lib.bind(write_close, "archive_write_close"));
    TRY(lib.bind(read_new, "archive_read_new"));
    TRY(lib.bind(read_free, "archive_read_free"));
    TRY(lib.bind(read_support_filter_gzip, "archive_read_support_filter_gzip"));
    TRY(lib.bind(read_support_format_tar, "archive_read_support_format_tar"));
    TRY(lib.bind(read_open_memory, "archive_read_open_memory"));
    TRY(lib.bind(read_next_header, "archive_read_next_header"));
    TRY(lib.bind(read_data, "archive_read_data"));
    return {};
  }
};

// A lookup by name checks no signature, so the library version named here has to match the headers
// this is compiled with.
[[nodiscard]] inline Result<const LibArchive*> archiveLibrary() {
  return loadLibraryTable<LibArchive>("libarchive.so.13");
}

}  // namespace kelto

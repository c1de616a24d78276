// Gzipped tar and zip archives for tests, written with libarchive into memory.
#include "support/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <memory>

#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

namespace {

// The write callback of libarchive: out is the string given to archive_write_open, and returning n
// reports the whole block as taken.
la_ssize_t appendTo(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

using Archive = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// Takes an archive whose format and filter are already set, and writes the entries in the given
// order. Any failure aborts the test program, so callers never see a partial archive.
std::string writeEntries(Archive a, const std::vector<TarEntry>& entries) {
  std::string out;
  // A last block size of 1 means no padding, so the string ends where the archive data ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) std::abort();
  for (const TarEntry& e : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> en(archive_entry_new(),
                                                                            archive_entry_free);
    archive_entry_set_pathname(en.get(), e.name.c_str());
    archive_entry_set_perm(en.get(), static_cast<mode_t>(e.mode));
    switch (e.type) {
      case TarEntry::Type::kFile:
        archive_entry_set_filetype(en.get(), AE_IFREG);
        // The size must be known before the header is written, because the tar header carries it
        // ahead of the content.
        archive_entry_set_size(en.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::kDir: archive_entry_set_filetype(en.get(), AE_IFDIR); break;
      case TarEntry::Type::kLink:
        archive_entry_set_filetype(en.get(), AE_IFLNK);
        archive_entry_set_symlink(en.get(), e.data.c_str());
        break;
    }
    if (archive_write_header(a.get(), en.get()) != ARCHIVE_OK) std::abort();
    // Only files have a body; a link's data is its target and already went into the header.
    if (e.type == TarEntry::Type::kFile && !e.data.empty()) {
      if (archive_write_data(a.get(), e.data.data(), e.data.size()) < 0) std::abort();
    }
  }
  // Closing writes the end of the archive and flushes the last bytes into out. It must happen
  // before the return, because a is freed only after out is gone and an open archive would still
  // write to it.
  archive_write_close(a.get());
  return out;
}

}  // namespace

std::string makeTarGz(const std::vector<TarEntry>& entries) {
  Archive a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  // Plain tar headers, with pax extensions added only for entries that need them.
  archive_write_set_format_pax_restricted(a.get());
  return writeEntries(std::move(a), entries);
}

std::string makeZip(const std::vector<TarEntry>& entries, bool store) {
  Archive a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  if (store) archive_write_set_format_option(a.get(), "zip", "compression", "store");
  return writeEntries(std::move(a), entries);
}

// Folders come before the files inside them. readTestFile gives an empty string for a file it
// cannot open, so a missing fake becomes an empty entry, not an error.
std::vector<TarEntry> fakeHermesWebUIEntries() {
  const std::string src = fakeHermesDir() + "/webui/";
  using T = TarEntry::Type;
  return {
      {T::kDir, "hermes-webui/", "", 0755},
      {T::kDir, "hermes-webui/scripts/", "", 0755},
      {T::kFile, "hermes-webui/scripts/install.sh", readTestFile(src + "scripts/install.sh"), 0755},
      {T::kFile, "hermes-webui/ctl.sh", readTestFile(src + "ctl.sh"), 0755},
      {T::kFile, "hermes-webui/server.py", readTestFile(src + "server.py"), 0644},
      {T::kFile, "hermes-webui/.env.example", readTestFile(src + ".env.example"), 0644},
  };
}

}  // namespace kelto::testing

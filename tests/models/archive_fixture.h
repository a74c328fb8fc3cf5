// Builds small runtime archives for tests with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zederez::test {

// The helpers below fill this by position, in the order kind, name, data, target, so moving a
// field would silently change what they build.
struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo } kind = File;
  std::string name;
  std::string data;    // File
  std::string target;  // Symlink, Hardlink
};

inline ArchiveEntry fileEntry(std::string name, std::string data) {
  return {ArchiveEntry::File, std::move(name), std::move(data), {}};
}
inline ArchiveEntry dirEntry(std::string name) {
  return {ArchiveEntry::Dir, std::move(name), {}, {}};
}
inline ArchiveEntry linkEntry(std::string name, std::string target) {
  return {ArchiveEntry::Symlink, std::move(name), {}, std::move(target)};
}

// Writes `entries` to `path`: a zip when `zip`, else a gzip-compressed pax tar.
inline void writeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries,
                         bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("open archive for writing");
  }
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    // The mode is fixed at 0755 for each kind, so an extractor that applies modes of its own can
    // be told apart from one that copies the archive's.
    archive_entry_set_perm(en, 0755);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size has to be known before the header is written, because the header comes ahead of
        // the data.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.target.c_str());
        break;
      case ArchiveEntry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        // A hard link is a regular entry that names another entry. Its size is 0 because the bytes
        // belong to the target.
        archive_entry_set_hardlink(en, e.target.c_str());
        archive_entry_set_size(en, 0);
        break;
      case ArchiveEntry::CharDevice:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      case ArchiveEntry::Fifo:
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
    }
    // A warning from libarchive counts as failure too, since anything but ARCHIVE_OK throws. Both
    // handles are freed first because nothing else owns them.
    if (archive_write_header(a, en) != ARCHIVE_OK) {
      archive_entry_free(en);
      archive_write_free(a);
      throw std::runtime_error("write archive header");
    }
    if (e.kind == ArchiveEntry::File && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// One ustar header block (no data) declaring a regular file `name` of `size` bytes.
inline std::string ustarHeader(const std::string& name, unsigned long long size) {
  std::string h(512, '\0');
  // The name field has 100 bytes. Copying at most 99 keeps a closing NUL, and a longer name is cut
  // without an error.
  name.copy(h.data(), std::min<size_t>(name.size(), 99));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  // Eleven octal digits and a NUL fill the field, so sizes below 8 GiB fit. For example 5 GiB is
  // written as 50000000000.
  std::snprintf(h.data() + 124, 12, "%011llo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The checksum is defined over the header with its own eight bytes read as spaces, so they are
  // blanked before the sum. Every other field must be in place by now.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  // The checksum field thus ends as six digits, a NUL and a space.
  h[155] = ' ';
  return h;
}

// Gzip-compresses `bytes` into `path` (a tar made by hand, e.g. with a forged size field).
inline void writeGzip(const std::string& path, const std::string& bytes) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format adds no container of its own, so the file holds exactly the gzip form of
  // `bytes`. It takes a single regular entry, whose name is not stored.
  archive_write_set_format_raw(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("open gzip for writing");
  }
  archive_entry* en = archive_entry_new();
  archive_entry_set_filetype(en, AE_IFREG);
  archive_entry_set_pathname(en, "data");
  archive_write_header(a, en);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(en);
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace zederez::test

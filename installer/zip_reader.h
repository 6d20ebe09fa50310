// Reading the setup program's archive from memory and unpacking its entries below a folder.
// The archive format is read by minizip (over zlib); this reader adds the in-memory source,
// the entry names, folders, file writing, times and permissions, and the result codes below.
//
// Entry names are confined to the base folder: every name is cut to a relative path with no
// "..", "." or empty components, and the folders on the way are entered without following
// symbolic links, so neither a hostile name nor a link planted in the target can move a write
// outside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace installer {

using ZRESULT = uint32_t;

// Result codes. Only some are ever returned (see ZipArchive); the others exist for
// ZipResultText and the masks group them.
enum : ZRESULT {
  ZR_OK = 0x00000000,
  ZR_RECENT = 0x00000001,
  // Errors from the system.
  ZR_GENMASK = 0x0000FF00,
  ZR_NODUPH = 0x00000100,
  ZR_NOFILE = 0x00000200,  // a target file cannot be created or opened
  ZR_NOALLOC = 0x00000300,
  ZR_WRITE = 0x00000400,  // writing a target file failed (a full disk among others)
  ZR_NOTFOUND = 0x00000500,
  ZR_MORE = 0x00000600,
  ZR_CORRUPT = 0x00000700,  // the central directory or a local header is damaged
  ZR_READ = 0x00000800,
  ZR_PASSWORD = 0x00001000,  // the entry is encrypted; this reader takes no password
  // Errors of the caller.
  ZR_CALLERMASK = 0x00FF0000,
  ZR_ARGS = 0x00010000,  // a bad item index, or no archive bytes
  ZR_NOTMMAP = 0x00020000,
  ZR_MEMSIZE = 0x00030000,
  ZR_FAILED = 0x00040000,
  ZR_ENDED = 0x00050000,
  ZR_MISSIZE = 0x00060000,
  ZR_PARTIALUNZ = 0x00070000,
  ZR_ZMODE = 0x00080000,  // the archive is not open for reading
  // Errors of the reader itself.
  ZR_BUGMASK = 0xFF000000,
  ZR_NOTINITED = 0x01000000,
  ZR_SEEK = 0x02000000,
  ZR_NOCHANGE = 0x04000000,
  ZR_FLATE = 0x05000000,  // the compressed data of an entry is damaged (or its checksum)
};

// The text of a result code; "unknown error" for any code not listed above.
std::string ZipResultText(ZRESULT code);

// One entry as the archive records it.
struct ZipEntry {
  int32_t index = 0;        // for item -1: the number of entries
  std::u16string name;      // decoded from UTF-8, at most kMaxEntryName units
  uint32_t attributes = 0;  // external attributes as stored (DOS bits low, host mode high)
  bool is_directory = false;
  bool encrypted = false;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  time_t mtime = 0;            // from the "UT" field when present, else the DOS time as local time
  time_t atime = 0;            // the same as mtime when the entry records none
  uint32_t mode = 0;           // the permission bits a file gets
  bool has_host_mode = false;  // mode was recorded by a Unix host (else the umask applies)
};

inline constexpr size_t kMaxEntryName = 260;

// The relative path that an entry name is extracted to, "/"-separated: drive prefixes, leading
// separators and everything up to a ".." step are cut off as the setup program always did, and
// then every "..", "." and empty component (either separator) is dropped. Empty when nothing
// is left.
std::u16string SanitizeEntryName(std::u16string_view name);

// An archive opened from memory. Not thread-safe; one thread uses it at a time.
//
// minizip's errors map to the codes as follows: no bytes or a bad index -> ZR_ARGS; a call
// before Open -> ZR_ZMODE; an archive that minizip cannot open, a damaged directory record or
// local header, or an unsupported compression method (UNZ_BADZIPFILE) -> ZR_CORRUPT; UNZ_ERRNO
// while reading the archive -> ZR_READ; an encrypted entry (general-purpose flag bit 0) ->
// ZR_PASSWORD before any byte is written; any zlib error while inflating, UNZ_CRCERROR and
// UNZ_INTERNALERROR -> ZR_FLATE; a target folder or file that cannot be made or opened ->
// ZR_NOFILE; a failed or short write or attribute change -> ZR_WRITE.
class ZipArchive {
 public:
  ZipArchive() = default;
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The bytes must outlive the archive.
  [[nodiscard]] ZRESULT Open(std::span<const uint8_t> bytes);
  // The folder that entries are extracted below, made with its parents when missing. Kept
  // open from here on, so later changes of the path do not move the extraction.
  [[nodiscard]] ZRESULT SetBaseDir(std::u16string_view folder);
  // Entry `index` (0-based, in archive order), or with index -1 the entry count in
  // entry->index.
  [[nodiscard]] ZRESULT GetItem(int32_t index, ZipEntry* entry);
  // Extracts entry `index` below the base folder under its sanitised name: a folder entry
  // makes the folder and its parents; a file entry makes its parents and replaces any file of
  // that name with a new one, written completely, then given its permissions and times.
  [[nodiscard]] ZRESULT UnzipItem(int32_t index);
  void Close();

 private:
  ZRESULT GoTo(int32_t index);
  ZRESULT ReadCurrent(ZipEntry* entry);
  ZRESULT WriteCurrent(const ZipEntry& entry, const std::u16string& path);

  void* zip_ = nullptr;             // unzFile
  std::span<const uint8_t> bytes_;  // what minizip reads, through a cursor per open
  bool open_ = false;
  int base_fd_ = -1;
  int32_t count_ = 0;
  int32_t current_ = -1;  // index minizip stands on
};

}  // namespace installer

/*
 * Reads a zip archive held in memory through minizip and writes its entries below a base folder.
 * Open gives minizip callbacks that read the caller's span, SetBaseDir then opens the folder, and
 * UnzipItem finds an entry through GetItem, reduces its name to plain components and makes a
 * folder or lets WriteCurrent write the file. Paths below the base are walked one component at a
 * time from a descriptor, with O_NOFOLLOW. current_ mirrors minizip's position, so entries taken
 * in ascending order need no rescan. The archive bytes are not copied and must outlive the open
 * archive.
 */
#include "installer/zip_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "installer/folders.h"
#include "platform/utf.h"

namespace installer {

// ZR_OK has no case of its own and would give "unknown error", so this is meant to be asked about
// failures.
std::string ZipResultText(ZRESULT code) {
  switch (code) {
    case ZR_RECENT:
      return "but can be passed to FormatZipMessage";
    case ZR_NODUPH:
      return "couldn't duplicate the handle";
    case ZR_NOFILE:
      return "couldn't create/open the file";
    case ZR_NOALLOC:
      return "failed to allocate some resource";
    case ZR_WRITE:
      return "a general error writing to the file";
    case ZR_NOTFOUND:
      return "couldn't find that file in the zip";
    case ZR_MORE:
      return "there's still more data to be unzipped";
    case ZR_CORRUPT:
      return "the zipfile is corrupt or not a zipfile";
    case ZR_READ:
      return "a general error reading the file";
    case ZR_PASSWORD:
      return "we didn't get the right password to unzip the file";
    case ZR_GENMASK:
      return "gen mask";
    case ZR_ARGS:
      return "general mistake with the arguments";
    case ZR_NOTMMAP:
      return "tried to ZipGetMemory, but that only works on mmap zipfiles, which yours wasn't";
    case ZR_MEMSIZE:
      return "the memory size is too small";
    case ZR_FAILED:
      return "the thing was already failed when you called this function";
    case ZR_ENDED:
      return "the zip creation has already been closed";
    case ZR_MISSIZE:
      return "the indicated input file size turned out mistaken";
    case ZR_PARTIALUNZ:
      return "the file had already been partially unzipped";
    case ZR_ZMODE:
      return "tried to mix creating/opening a zip";
    case ZR_CALLERMASK:
      return "call er mask";
    case ZR_NOTINITED:
      return "initialisation didn't work";
    case ZR_SEEK:
      return "trying to seek in an unseekable file";
    case ZR_NOCHANGE:
      return "changed its mind on storage, but not allowed";
    case ZR_FLATE:
      return "an internal error in the de/inflation code";
    case ZR_BUGMASK:
      return "bug mask";
    default:
      return "unknown error";
  }
}

namespace {

// Both kinds count, because entry names may come from tools on either kind of system.
bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The DOS attribute bits of the low byte and the host system of "version made by".
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;
constexpr uint32_t kHostUnix = 3;
constexpr uint16_t kExtendedTimestampId = 0x5455;  // "UT"
constexpr size_t kCopyChunk = 64 * 1024;

// Reads a "UT" field out of an extra-field block; false when there is none with a time.
bool ParseExtendedTime(const uint8_t* p, size_t size, time_t* mtime, time_t* atime, bool* has_atime) {
  size_t off = 0;
  // Each field is a 2-byte id and a 2-byte length, both little-endian, followed by that many
  // bytes; fewer than 4 bytes left cannot hold another header.
  while (off + 4 <= size) {
    const uint16_t id = static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
    const size_t len = static_cast<size_t>(p[off + 2] | (p[off + 3] << 8));
    off += 4;
    // A length that runs past the block makes the rest unreadable, so the caller falls back to the
    // DOS time.
    if (len > size - off) return false;
    if (id == kExtendedTimestampId && len >= 1) {
      const uint8_t flags = p[off];
      size_t at = 1;
      // Takes the next 4-byte little-endian time if the field still holds it. The value is signed,
      // so times before 1970 come out negative.
      auto read32 = [&](time_t* out) {
        if (at + 4 > len) return false;
        const uint8_t* q = p + off + at;
        const uint32_t v = q[0] | (q[1] << 8) | (q[2] << 16) | (static_cast<uint32_t>(q[3]) << 24);
        *out = static_cast<time_t>(static_cast<int32_t>(v));
        at += 4;
        return true;
      };
      // The times follow the flag byte in the order of their bits, so the modification time must
      // be read first.
      if (!(flags & 1) || !read32(mtime)) return false;
      *has_atime = (flags & 2) && read32(atime);
      // The flags may announce an access time that the field does not hold. With flags 3 and
      // length 5, the first read ends at 5, the second would need 9, and has_atime becomes false.
      return true;
    }
    off += len;
  }
  return false;
}

// Writes all of buf; false on any error (a full disk included).
bool WriteAll(int fd, const uint8_t* buf, size_t size) {
  // write may take only part of the data, so the loop moves on by what was taken. An interrupted
  // call is repeated, and a result of 0 counts as failure so the loop cannot spin.
  while (size > 0) {
    const ssize_t n = ::write(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens (making it when missing) each folder of `components` in turn below dirfd, never
// following a symbolic link. Returns the last folder's descriptor, or -1.
int OpenFolders(int dirfd, const std::vector<std::string>& components, size_t count) {
  // Working on a duplicate leaves the caller's descriptor open, and a count of 0 simply returns
  // that duplicate. The caller closes the result.
  int fd = ::dup(dirfd);
  for (size_t i = 0; fd >= 0 && i < count; ++i) {
    const char* name = components[i].c_str();
    int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && errno == ENOENT) {
      // EEXIST means something else made the name in the meantime; the second open then decides
      // whether it is a real folder.
      if (::mkdirat(fd, name, 0777) == 0 || errno == EEXIST)
        sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(fd);
    fd = sub;
  }
  return fd;
}

// Splits at "/" only, which suffices because SanitizeEntryName has already turned both separators
// into it. Empty pieces are dropped, so an empty path gives an empty list.
std::vector<std::string> SplitPath(const std::u16string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'/', start);
    if (end == std::u16string::npos) end = path.size();
    if (end > start) parts.push_back(zplat::Utf16ToUtf8(path.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Turns an archive name into a relative path with "/" between its components; the result may be
// empty. A climbing step discards everything before it instead of being resolved: "a/b/../c"
// becomes "c", not "a/c".
std::u16string SanitizeEntryName(std::u16string_view name) {
  std::u16string s(name);
  static constexpr std::u16string_view kSteps[] = {u"\\..\\", u"\\../", u"/../", u"/..\\"};
  // Every cut starts the checks again, as it can bring a new prefix to the front: "x/../C:y"
  // becomes "C:y" and then "y". Each round shortens the text, so the loop ends.
  for (;;) {
    if (s.size() >= 2 && s[1] == u':') {
      s.erase(0, 2);
      continue;
    }
    if (!s.empty() && IsSeparator(s[0])) {
      s.erase(0, 1);
      continue;
    }
    bool cut = false;
    for (std::u16string_view step : kSteps) {
      const size_t at = s.find(step);
      if (at != std::u16string::npos) {
        s.erase(0, at + step.size());
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  // What the cuts above leave can still climb ("../x", "a/.."): keep only plain components.
  std::u16string out;
  // Walks the pieces between separators of either kind; "a\./b" comes out as "a/b" and "../x" as
  // "x".
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = start;
    while (end < s.size() && !IsSeparator(s[end])) ++end;
    const std::u16string_view part(s.data() + start, end - start);
    if (!part.empty() && part != u"." && part != u"..") {
      if (!out.empty()) out += u'/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

namespace {

// The archive bytes as minizip's file: one cursor per open.
struct Cursor {
  // A view of the caller's bytes. SeekMem and ReadMem keep pos between 0 and the size.
  std::span<const uint8_t> bytes;
  uint64_t pos = 0;
};

// Accepts plain reading only; a null result makes minizip's open fail. The name is ignored because
// opaque already leads to the bytes, and CloseMem frees the cursor made here.
voidpf OpenMem(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  return new Cursor{*static_cast<const std::span<const uint8_t>*>(opaque), 0};
}
// Near the end this returns fewer bytes than asked for, down to 0, as a file read would.
uLong ReadMem(voidpf, voidpf stream, void* buf, uLong size) {
  auto* c = static_cast<Cursor*>(stream);
  const uint64_t left = c->pos < c->bytes.size() ? c->bytes.size() - c->pos : 0;
  const uint64_t n = std::min<uint64_t>(left, size);
  if (n) std::memcpy(buf, c->bytes.data() + c->pos, n);
  c->pos += n;
  return static_cast<uLong>(n);
}
uLong WriteMem(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T TellMem(voidpf, voidpf stream) { return static_cast<Cursor*>(stream)->pos; }
long SeekMem(voidpf, voidpf stream, ZPOS64_T offset, int origin) {  // NOLINT: minizip's type
  auto* c = static_cast<Cursor*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = c->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = c->bytes.size();
      break;
    default:
      return -1;
  }
  // minizip moves backwards by passing a negative offset in the unsigned type: the sum wraps.
  const uint64_t target = base + offset;
  // The exact end is a valid position. A move to before the start wraps to a huge number and is
  // refused here too: base 10 with offset -30 gives 2^64 - 20.
  if (target > c->bytes.size()) return -1;
  c->pos = target;
  return 0;
}
int CloseMem(voidpf, voidpf stream) {
  delete static_cast<Cursor*>(stream);
  return 0;
}
int ErrorMem(voidpf, voidpf) { return 0; }

// An archive of no entries is only its end record, at offset 0, which minizip does not accept.
bool IsEmptyArchive(std::span<const uint8_t> b) {
  static constexpr uint8_t kEnd[] = {'P', 'K', 5, 6};
  // 22 bytes is the size of an end record without a comment.
  if (b.size() < 22 || !std::equal(kEnd, kEnd + 4, b.begin())) return false;
  for (size_t i = 4; i < 20; ++i)  // disk numbers, entry counts, directory size and offset
    if (b[i] != 0) return false;
  // The last two bytes give the comment's length, and nothing may follow the comment: a 5-byte
  // comment requires exactly 27 bytes.
  return b.size() == 22u + (b[20] | (b[21] << 8));
}

// Running off the list counts as a bad argument here; GoTo catches that code first, because after
// its own range check it means a damaged directory.
ZRESULT MapMinizip(int err) {
  switch (err) {
    case UNZ_OK:
      return ZR_OK;
    case UNZ_END_OF_LIST_OF_FILE:
    case UNZ_PARAMERROR:
      return ZR_ARGS;
    case UNZ_BADZIPFILE:
      return ZR_CORRUPT;
    case UNZ_ERRNO:
      return ZR_READ;
    default:
      return ZR_FLATE;  // zlib errors, UNZ_CRCERROR, UNZ_INTERNALERROR
  }
}

}  // namespace

ZipArchive::~ZipArchive() { Close(); }

// Closes whatever was open before, even when the new bytes are then refused. The base folder goes
// with it, so SetBaseDir has to be called again after each Open.
ZRESULT ZipArchive::Open(std::span<const uint8_t> bytes) {
  Close();
  if (bytes.empty()) return ZR_ARGS;
  bytes_ = bytes;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = OpenMem;
  funcs.zread_file = ReadMem;
  funcs.zwrite_file = WriteMem;
  funcs.ztell64_file = TellMem;
  funcs.zseek64_file = SeekMem;
  funcs.zclose_file = CloseMem;
  funcs.zerror_file = ErrorMem;
  // OpenMem reads the span through this pointer, so bytes_ must be set before minizip opens.
  funcs.opaque = &bytes_;
  zip_ = unzOpen2_64("memory", &funcs);
  if (!zip_) {
    // minizip refuses an archive without entries, so it is recognised separately. It stays open
    // with zip_ null and count_ 0, and GoTo's range check keeps every index away from the null
    // handle.
    const bool empty = IsEmptyArchive(bytes);
    Close();
    if (!empty) return ZR_CORRUPT;
    open_ = true;  // nothing to read: count 0
    return ZR_OK;
  }
  unz_global_info64 info{};
  // Indexes are int32_t, so a larger entry count could not be addressed.
  if (unzGetGlobalInfo64(zip_, &info) != UNZ_OK || info.number_entry > INT32_MAX) {
    Close();
    return ZR_CORRUPT;
  }
  count_ = static_cast<int32_t>(info.number_entry);
  current_ = -1;
  open_ = true;
  return ZR_OK;
}

// Can be called in any state, also twice, because each handle is reset once it is released.
// minizip is closed before the span is cleared.
void ZipArchive::Close() {
  if (zip_) unzClose(zip_);
  zip_ = nullptr;
  bytes_ = {};
  if (base_fd_ >= 0) ::close(base_fd_);
  base_fd_ = -1;
  count_ = 0;
  current_ = -1;
  open_ = false;
}

// An empty folder means the current directory. The new folder is opened before the old descriptor
// is closed, so a failure keeps the previous base.
ZRESULT ZipArchive::SetBaseDir(std::u16string_view folder) {
  if (!open_) return ZR_ZMODE;
  const std::string path = zplat::Utf16ToUtf8(folder);
  const char* name = path.empty() ? "." : path.c_str();
  int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that is not there yet is made with its parents, as the entries' folders are.
  if (fd < 0 && errno == ENOENT && CreateDirectoryTree(folder))
    fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ZR_NOFILE;
  if (base_fd_ >= 0) ::close(base_fd_);
  base_fd_ = fd;
  return ZR_OK;
}

// Moves minizip to the entry. minizip steps only forwards here, so from 5 a request for 6 takes
// one step, 5 takes none, and 3 goes back to the first entry and takes three. After a failure
// current_ is -1, which forces a fresh start next time.
ZRESULT ZipArchive::GoTo(int32_t index) {
  if (index < 0 || index >= count_) return ZR_ARGS;
  if (current_ < 0 || index < current_) {
    const int err = unzGoToFirstFile(zip_);
    if (err != UNZ_OK) {
      current_ = -1;
      return err == UNZ_END_OF_LIST_OF_FILE ? ZR_CORRUPT : MapMinizip(err);
    }
    current_ = 0;
  }
  while (current_ < index) {
    const int err = unzGoToNextFile(zip_);
    if (err != UNZ_OK) {
      current_ = -1;
      // The directory promised more entries than it holds.
      return err == UNZ_END_OF_LIST_OF_FILE ? ZR_CORRUPT : MapMinizip(err);
    }
    ++current_;
  }
  return ZR_OK;
}

// Describes the entry minizip stands on, so GoTo must have succeeded first. The entry is not
// touched when the information cannot be read.
ZRESULT ZipArchive::ReadCurrent(ZipEntry* entry) {
  unz_file_info64 info{};
  // Both fields have 16-bit lengths.
  std::vector<char> name(65536);
  std::vector<uint8_t> extra(65536);
  int err =
      unzGetCurrentFileInfo64(zip_, &info, name.data(), name.size(), extra.data(), extra.size(), nullptr, 0);
  if (err != UNZ_OK) return MapMinizip(err);
  // The recorded lengths are capped to the buffers, so the views below stay inside them.
  const size_t name_len = std::min<size_t>(info.size_filename, name.size());
  const size_t extra_len = std::min<size_t>(info.size_file_extra, extra.size());

  std::u16string wide(kMaxEntryName + 1, u'\0');
  const int n =
      zplat::Utf8ToUtf16(std::string_view(name.data(), name_len), wide.data(), static_cast<int>(wide.size()));
  // A name that yields no characters becomes empty; a file entry then ends as ZR_NOFILE in
  // WriteCurrent.
  wide.resize(n > 0 ? static_cast<size_t>(n) : 0);

  entry->name = std::move(wide);
  entry->attributes = static_cast<uint32_t>(info.external_fa);
  entry->encrypted = (info.flag & 1) != 0;
  entry->compressed_size = info.compressed_size;
  entry->uncompressed_size = info.uncompressed_size;
  // The high byte of "version made by" is the host system: 0x031E gives 3, Unix. Such archives
  // keep the file mode in the upper 16 attribute bits, so 0x81A40000 gives 0100644 and permissions
  // 0644.
  const uint32_t host = static_cast<uint32_t>(info.version >> 8) & 0xFF;
  const uint32_t unix_mode = entry->attributes >> 16;
  // Any one of three signs marks a folder, since not every producer sets the attribute bits; a
  // trailing separator in the name is enough.
  entry->is_directory = (entry->attributes & kDosDirectory) || (host == kHostUnix && S_ISDIR(unix_mode)) ||
                        (!entry->name.empty() && IsSeparator(entry->name.back()));
  // A Unix entry with no permission bits is treated as having none recorded, as taking them
  // literally would give a file nobody can open. The mask also drops set-user-ID and similar bits.
  entry->has_host_mode = host == kHostUnix && (unix_mode & 0777) != 0;
  if (entry->has_host_mode) {
    entry->mode = unix_mode & 0777;
  } else {
    // No host permissions: what the creating process's umask leaves of rw for everyone.
    entry->mode = (entry->attributes & kDosReadOnly) ? 0444 : 0666;
  }

  time_t mtime = 0, atime = 0;
  bool has_atime = false;
  if (ParseExtendedTime(extra.data(), extra_len, &mtime, &atime, &has_atime)) {
    entry->mtime = mtime;
    entry->atime = has_atime ? atime : mtime;
  } else {
    // The DOS time has no zone and is read as local time, with mktime working out daylight saving.
    // minizip gives the full year but already counts months from 0, so only the year is shifted:
    // 2024 becomes 124.
    struct tm t {};
    t.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
    t.tm_min = static_cast<int>(info.tmu_date.tm_min);
    t.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
    t.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
    t.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
    t.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
    t.tm_isdst = -1;
    entry->mtime = entry->atime = mktime(&t);
  }
  return ZR_OK;
}

// Index -1 asks for the archive itself and returns the entry count in entry->index. Any other
// index also leaves minizip standing on that entry, which UnzipItem relies on.
ZRESULT ZipArchive::GetItem(int32_t index, ZipEntry* entry) {
  if (!open_) return ZR_ZMODE;
  if (!entry) return ZR_ARGS;
  if (index == -1) {
    *entry = ZipEntry{};
    entry->index = count_;
    return ZR_OK;
  }
  ZRESULT r = GoTo(index);
  if (r != ZR_OK) return r;
  r = ReadCurrent(entry);
  if (r == ZR_OK) entry->index = index;
  return r;
}

// Needs Open and then SetBaseDir. GetItem supplies the details and positions minizip for
// WriteCurrent; when the caller has just asked for the same index, no move is needed.
ZRESULT ZipArchive::UnzipItem(int32_t index) {
  if (!open_) return ZR_ZMODE;
  if (base_fd_ < 0) return ZR_ARGS;
  ZipEntry entry;
  ZRESULT r = GetItem(index, &entry);
  if (r != ZR_OK) return r;
  const std::u16string path = SanitizeEntryName(entry.name);
  // Folders are handled before the encryption check because they have no content to decrypt. A
  // name reduced to nothing stands for the base folder itself and succeeds.
  if (entry.is_directory) {
    const std::vector<std::string> parts = SplitPath(path);
    const int fd = OpenFolders(base_fd_, parts, parts.size());
    if (fd < 0) return ZR_NOFILE;
    ::close(fd);
    return ZR_OK;
  }
  if (entry.encrypted) return ZR_PASSWORD;
  return WriteCurrent(entry, path);
}

ZRESULT ZipArchive::WriteCurrent(const ZipEntry& entry, const std::u16string& path) {
  const std::vector<std::string> parts = SplitPath(path);
  // A file needs a name of its own, so "../" or an empty name cannot be written.
  if (parts.empty()) return ZR_NOFILE;
  const int dirfd = OpenFolders(base_fd_, parts, parts.size() - 1);
  if (dirfd < 0) return ZR_NOFILE;
  const char* leaf = parts.back().c_str();

  // The entry is opened before the old file is removed, so one that minizip cannot start to read
  // leaves the old file in place.
  int err = unzOpenCurrentFile(zip_);
  if (err != UNZ_OK) {
    ::close(dirfd);
    return MapMinizip(err);
  }
  // Replace: the old file (or a link planted in its place) goes, and the new one is made
  // exclusively, so nothing is written through a link.
  ::unlinkat(dirfd, leaf, 0);
  // A file from a Unix host gets exactly its recorded bits (set once it is complete); otherwise
  // it is made with rw (r only when marked read-only) for everyone, less the umask.
  const bool exact_mode = entry.has_host_mode;
  // A folder with this name survives unlinkat, and O_EXCL then makes the open fail. The mode
  // governs later opens only, so this descriptor can write even to a 0444 file.
  const int fd = ::openat(dirfd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          exact_mode ? 0600 : entry.mode);
  if (fd < 0) {
    unzCloseCurrentFile(zip_);
    ::close(dirfd);
    return ZR_NOFILE;
  }
  ZRESULT result = ZR_OK;
  uint64_t written = 0;
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    const int n = unzReadCurrentFile(zip_, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      result = MapMinizip(n);
      break;
    }
    if (n == 0) break;
    if (!WriteAll(fd, buf.data(), static_cast<size_t>(n))) {
      result = ZR_WRITE;
      break;
    }
    written += static_cast<uint64_t>(n);
  }
  // minizip checks the CRC only when the whole recorded size came out; a stream that ends
  // early is damaged as well.
  if (result == ZR_OK && written != entry.uncompressed_size) result = ZR_FLATE;
  // minizip reports a wrong CRC on closing, so its result matters even after every read succeeded.
  // An earlier error keeps precedence.
  const int close_err = unzCloseCurrentFile(zip_);
  if (result == ZR_OK && close_err != UNZ_OK) result = MapMinizip(close_err);
  if (result == ZR_OK) {
    // Times are set after the last write, which would otherwise replace them with the current
    // time. fchmod is not subject to the umask, so the recorded bits arrive exactly.
    const struct timespec times[2] = {{entry.atime, 0}, {entry.mtime, 0}};
    if ((exact_mode && ::fchmod(fd, entry.mode) != 0) || ::futimens(fd, times) != 0) result = ZR_WRITE;
  }
  // Some file systems report a failed write only on close, so that counts as a write error too.
  if (::close(fd) != 0 && result == ZR_OK) result = ZR_WRITE;
  // A file that was not written completely does not stay behind looking complete.
  if (result != ZR_OK) ::unlinkat(dirfd, leaf, 0);
  ::close(dirfd);
  return result;
}

}  // namespace installer

/*
 * Builds a whole link file in memory and hands it to ReplaceFile in one call. WriteShellLink
 * checks the texts, works out the flags, reads the target's attributes and times, and then writes
 * the parts in the fixed order of the format. The flags matter twice: they go into the header and
 * later decide which strings are appended, because the strings carry no tags and a reader knows
 * them only by flag and order. A target that cannot be examined still gives a valid link, with
 * zeros in those header fields.
 */
#include "platform/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "platform/bytes.h"
#include "platform/file_replace.h"
#include "platform/utf.h"

namespace zplat {
namespace {

constexpr uint32_t kHeaderSize = 0x4C;
// The link class identifier 00021401-0000-0000-C000-000000000046 in its stored byte order.
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasName = 0x4;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;

constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;

// Link information: a header that carries the UTF-16 offsets too, one volume, a local path.
constexpr uint32_t kLinkInfoHeaderSize = 0x24;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kVolumeIdHeaderSize = 0x10;
constexpr uint32_t kDriveFixed = 3;

// A string's length is stored in 16 bits. WriteShellLink checks this limit first, so the narrowing
// cast in PutCountedString loses nothing.
constexpr size_t kMaxStringUnits = 0xFFFF;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ull;

// Counts 100-nanosecond steps from 1601. One second and 250 ns after 1970 gives 10000000 + 2 plus
// the offset; the remainder is dropped. Times before 1970 become 0, as a negative value would turn
// into a huge unsigned one.
uint64_t FileTime(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 10000000ull + t.tv_nsec / 100 + kFileTimeEpochOffset;
}

void PutUtf16(ByteWriter& w, std::u16string_view s) {
  for (char16_t c : s) w.u16le(c);
}

// The count is in UTF-16 units, not bytes, and no terminator follows. The strings in LinkInfo are
// the opposite: terminated and without a count.
void PutCountedString(ByteWriter& w, std::u16string_view s) {
  w.u16le(static_cast<uint16_t>(s.size()));
  PutUtf16(w, s);
}

// All offsets count from the start of this block and are computed before anything is written, so
// the writes below must keep exactly this order and these sizes. For the target "/tmp/a": volume
// at 36, 17 bytes long; local path at 53; suffix at 60 after 6 + 1 bytes; UTF-16 path at 61; its
// suffix at 75 after 2 * 7 bytes; total 77.
std::vector<uint8_t> LinkInfo(std::u16string_view target) {
  const std::string ansi = Utf16ToUtf8(target);
  const uint32_t volumeSize = kVolumeIdHeaderSize + 1;  // an empty volume label
  const uint32_t volumeAt = kLinkInfoHeaderSize;
  const uint32_t localAt = volumeAt + volumeSize;
  const uint32_t suffixAt = localAt + static_cast<uint32_t>(ansi.size()) + 1;
  const uint32_t localUnicodeAt = suffixAt + 1;
  const uint32_t suffixUnicodeAt = localUnicodeAt + 2 * static_cast<uint32_t>(target.size() + 1);
  const uint32_t total = suffixUnicodeAt + 2;
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u32le(total);
  w.u32le(kLinkInfoHeaderSize);
  w.u32le(kVolumeIdAndLocalBasePath);
  w.u32le(volumeAt);
  w.u32le(localAt);
  w.u32le(0);  // no network path
  w.u32le(suffixAt);
  w.u32le(localUnicodeAt);
  w.u32le(suffixUnicodeAt);
  w.u32le(volumeSize);
  w.u32le(kDriveFixed);
  w.u32le(0);  // serial number
  // The label's offset within the volume part: it comes right after that part's header, and the
  // zero byte written next is the empty label.
  w.u32le(kVolumeIdHeaderSize);
  w.u8(0);
  w.bytes(ansi.data(), ansi.size());
  w.u8(0);
  w.u8(0);  // empty common path suffix
  PutUtf16(w, target);
  w.u16le(0);
  w.u16le(0);
  return out;
}

}  // namespace

bool WriteShellLink(const std::string& linkPath, const ShellLink& link) {
  if (link.target.empty() || linkPath.empty()) return false;
  for (const std::u16string* s : {&link.target, &link.working_dir, &link.description, &link.icon_location})
    if (s->size() > kMaxStringUnits) return false;

  uint32_t flags = kHasLinkInfo | kIsUnicode;
  if (!link.description.empty()) flags |= kHasName;
  if (!link.working_dir.empty()) flags |= kHasWorkingDir;
  if (!link.icon_location.empty()) flags |= kHasIconLocation;

  uint32_t attributes = 0;
  uint64_t created = 0, accessed = 0, written = 0;
  uint32_t size = 0;
  struct statx sx {};
  // Symbolic links are followed, so the values describe the file at the end of the chain. A
  // failure is not an error here.
  if (::statx(AT_FDCWD, Utf16ToUtf8(link.target).c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    attributes = S_ISDIR(sx.stx_mode) ? kAttributeDirectory : kAttributeArchive;
    // Not every file system records a creation time; the mask tells whether the field was filled
    // in, and otherwise created stays 0.
    if (sx.stx_mask & STATX_BTIME) created = FileTime(sx.stx_btime);
    accessed = FileTime(sx.stx_atime);
    written = FileTime(sx.stx_mtime);
    size = static_cast<uint32_t>(sx.stx_size);  // the format keeps the low 32 bits
  }

  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u32le(kHeaderSize);
  w.bytes(kLinkClsid, sizeof kLinkClsid);
  w.u32le(flags);
  w.u32le(attributes);
  w.u64le(created);
  w.u64le(accessed);
  w.u64le(written);
  w.u32le(size);
  // The cast keeps the bits of a negative index: -1 is stored as 0xFFFFFFFF.
  w.u32le(static_cast<uint32_t>(link.icon_location.empty() ? 0 : link.icon_index));
  w.u32le(link.show_command);
  w.u16le(0);   // no hot key
  w.zeros(10);  // reserved
  const std::vector<uint8_t> info = LinkInfo(link.target);
  w.bytes(info.data(), info.size());
  if (flags & kHasName) PutCountedString(w, link.description);
  if (flags & kHasWorkingDir) PutCountedString(w, link.working_dir);
  if (flags & kHasIconLocation) PutCountedString(w, link.icon_location);
  w.u32le(0);  // terminal block: no extra data
  return ReplaceFile(linkPath, out.data(), out.size(), 0644);
}

}  // namespace zplat

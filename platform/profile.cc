/*
 * Reads and edits INI text by splitting the whole file into line records that are views into one
 * buffer, so that buffer must outlive them unchanged. Lookups and writes share the same read,
 * split and find steps and therefore agree on which line holds a key. A write builds the complete
 * new text from those records and hands it to ReplaceFile in one call. Nothing is cached: each
 * call reads the file anew.
 */
#include "platform/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file_replace.h"

namespace zplat {
namespace {

// Only a regular file is read. The open does not block, so a FIFO or a device in the file's
// place is refused at once instead of holding the reader until someone writes to it.
bool ReadAll(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= kMaxProfileBytes;
  out->clear();
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the file; a read error leaves the loop here too, with ok already false.
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxProfileBytes) ok = false;  // grew while we read it
  }
  ::close(fd);
  return ok;
}

// The carriage return counts as blank, so names and values from files with CRLF line ends do not
// carry it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Line {
  std::string_view text;  // without the line end
  // kOther covers blank lines, comments and lines that do not parse. They are kept as records so
  // that a rewrite can put them back in place.
  enum Kind { kOther, kSection, kPair } kind = kOther;
  std::string_view name;   // section or key name
  std::string_view value;  // pair value, trimmed
};

std::vector<Line> SplitLines(std::string_view all) {
  // Left in, the mark would become part of the first line, and a section header there would not be
  // recognised.
  if (all.size() >= 3 && all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
  std::vector<Line> lines;
  while (!all.empty()) {
    const size_t nl = all.find('\n');
    Line l;
    // Without a further '\n' the count is npos and substr takes the rest, so an unterminated last
    // line still counts. Text that ends in '\n' yields no extra empty line.
    l.text = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    const std::string_view t = Trim(l.text);
    if (!t.empty() && t.front() == '[') {
      const size_t close = t.find(']');
      if (close != std::string_view::npos) {
        l.kind = Line::kSection;
        // Whatever follows the bracket is ignored: "[ Net ] x" has close at 6 and gives the name
        // "Net".
        l.name = Trim(t.substr(1, close - 1));
      }
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      // The first '=' splits the line, so "a = b=c" gives the name "a" and the value "b=c".
      const size_t eq = t.find('=');
      if (eq != std::string_view::npos) {
        l.kind = Line::kPair;
        l.name = Trim(t.substr(0, eq));
        l.value = Trim(t.substr(eq + 1));
      }
    }
    lines.push_back(l);
  }
  return lines;
}

// Index of the first pair line of the key in the first matching section, or -1; *sectionAt
// gets the section line's index (-1 when the section is missing).
int FindKey(const std::vector<Line>& lines, std::string_view section, std::string_view key,
            int* sectionAt) {
  int sec = -1;
  for (size_t i = 0; i < lines.size() && sec < 0; ++i)
    if (lines[i].kind == Line::kSection && SameName(lines[i].name, section)) sec = static_cast<int>(i);
  // Set before the early return, so a writer can tell a missing section from a section that lacks
  // the key.
  if (sectionAt) *sectionAt = sec;
  if (sec < 0) return -1;
  for (size_t i = static_cast<size_t>(sec) + 1; i < lines.size(); ++i) {
    if (lines[i].kind == Line::kSection) break;
    if (lines[i].kind == Line::kPair && SameName(lines[i].name, key)) return static_cast<int>(i);
  }
  return -1;
}

// A line break inside a written name or value would start a new line in the file, which could then
// read as another pair or section.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string GetProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view def) {
  std::string all;
  if (!ReadAll(path, &all)) return std::string(def);
  const std::vector<Line> lines = SplitLines(all);
  const int at = FindKey(lines, section, key, nullptr);
  if (at < 0) return std::string(def);
  std::string_view v = lines[static_cast<size_t>(at)].value;
  // The size test keeps a lone quote from serving as both ends. Trimming happened before this
  // step, so blanks inside the quotes survive.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

int32_t GetProfileInt(const std::string& path, std::string_view section, std::string_view key,
                      int32_t def) {
  // A missing key arrives as an empty string and falls to def at the first-digit test, as does
  // text such as "-" or "x1"; "12abc" gives 12.
  const std::string v = GetProfileString(path, section, key, {});
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  if (i >= v.size() || v[i] < '0' || v[i] > '9') return def;
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    // The cap is one above INT32_MAX because the negative range reaches that far: "-2147483648"
    // keeps its exact value, while "2147483648" is cut to 2147483647 below. Capping after each
    // digit also keeps n from overflowing, however many digits follow.
    if (n > int64_t{INT32_MAX} + 1) n = int64_t{INT32_MAX} + 1;  // saturate
  }
  if (neg) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<int32_t>(n);
}

bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        const std::string* value, mode_t newFileMode) {
  // A '=' in the key or a ']' in the section name would make the line split at the wrong place
  // when read back.
  if (section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) ||
      key.find('=') != std::string_view::npos || section.find(']') != std::string_view::npos ||
      (value && HasLineBreak(*value)))
    return false;
  if (path.empty()) return false;
  std::string all;
  mode_t mode = newFileMode;
  struct stat st{};
  // Only a file that does not exist starts from empty text. One that exists but cannot be read
  // fails the call, since writing would replace its content with the new pair alone.
  if (::stat(path.c_str(), &st) == 0) {
    if (!ReadAll(path, &all)) return false;
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;
  }
  const std::vector<Line> lines = SplitLines(all);
  int sec = -1;
  const int at = FindKey(lines, section, key, &sec);
  const std::string pair = value ? std::string(key) + "=" + *value : std::string();
  std::string out;
  // Puts back the '\n' that the split removed; a '\r' is still part of the line's text.
  auto emit = [&out](std::string_view l) { out.append(l).push_back('\n'); };
  if (sec < 0) {
    for (const Line& l : lines) emit(l.text);
    if (value) {
      emit("[" + std::string(section) + "]");
      emit(pair);
    }
  } else {
    // The new pair replaces the old one or goes after the section's last pair.
    size_t insertAfter = static_cast<size_t>(sec);
    // Starting from the header puts the first pair of a section without pairs right below it. For
    // "[S]", "a=1", a blank line and "[T]", insertAfter is 1, so the new pair lands before the
    // blank line.
    for (size_t i = static_cast<size_t>(sec) + 1; i < lines.size() && lines[i].kind != Line::kSection; ++i)
      if (lines[i].kind == Line::kPair) insertAfter = i;
    for (size_t i = 0; i < lines.size(); ++i) {
      // When the key is missing, at is -1 and equals no index, so no line is skipped. With a null
      // value the found line is simply left out.
      if (static_cast<int>(i) == at) {
        if (value) emit(pair);
        continue;
      }
      emit(lines[i].text);
      if (at < 0 && value && i == insertAfter) emit(pair);
    }
  }
  // The file keeps its mode: the umask must not widen or narrow it.
  return ReplaceFile(path, reinterpret_cast<const uint8_t*>(out.data()), out.size(), mode);
}

}  // namespace zplat

/*
 * Converts between the bytes of a root file and a Hive, the ordered map of its keys. Parse decodes
 * the bytes, joins continued hex lines and works line by line: a bracketed line selects a key
 * through EnsureKey, and the value lines after it go into that key. Format walks the map and
 * writes each value in a form that ParseData reads back to the same type and bytes. Comments and
 * blank lines are not kept in the Hive, so a rewrite drops them.
 */
#include "platform/registry_file.h"

#include <cstdio>

#include "platform/utf.h"

namespace zplat::regfile {
namespace {

constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";
// The system's limit on one key name.
constexpr size_t kMaxKeyComponent = 255;
// Hex data lines are wrapped before this column, as the system's export does.
constexpr size_t kHexLineWidth = 77;

// Folds ASCII letters only and keeps the length. Fold and SameName both rely on it, so map lookup
// and name comparison agree on what is equal.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Decodes the file into UTF-16 text: UTF-16LE after its byte order mark, else UTF-8.
bool Decode(const uint8_t* data, size_t size, std::u16string* text) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    if (size % 2 != 0) return false;
    text->resize((size - 2) / 2);
    for (size_t i = 0; i < text->size(); ++i)
      (*text)[i] = static_cast<char16_t>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
    return true;
  }
  std::string_view utf8(reinterpret_cast<const char*>(data), size);
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  *text = Utf8ToUtf16(utf8);
  return true;
}

// Reads a quoted string at the front of s (escapes \\ and \"), leaving s after the closing quote.
bool TakeQuoted(std::u16string_view* s, std::u16string* out) {
  if (s->empty() || s->front() != u'"') return false;
  out->clear();
  for (size_t i = 1; i < s->size(); ++i) {
    char16_t c = (*s)[i];
    if (c == u'"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == u'\\') {
      // A backslash must be followed by a backslash or a quote; any other escape, or text that
      // ends here, makes the line invalid.
      if (++i >= s->size()) return false;
      c = (*s)[i];
      if (c != u'\\' && c != u'"') return false;
    }
    out->push_back(c);
  }
  return false;
}

// Reads pairs of hex digits separated by commas, with blanks allowed around each pair: "0a, ff"
// gives 0A FF. Empty input is valid and gives data of length zero, which AppendValue writes as a
// prefix with nothing after it.
bool ParseHexBytes(std::u16string_view s, std::vector<uint8_t>* out) {
  out->clear();
  s = Trim(s);
  while (!s.empty()) {
    if (s.size() < 2) return false;
    const int hi = HexDigit(s[0]), lo = HexDigit(s[1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    s = Trim(s.substr(2));
    if (s.empty()) break;
    if (s.front() != u',') return false;
    s = Trim(s.substr(1));
    // Wrapped lines end in a comma, so this also catches data cut off between two of them.
    if (s.empty()) return false;  // a trailing comma
  }
  return true;
}

// Picks the type by prefix, matched in lower case as AppendValue writes it. Anything else, such as
// the bare minus that deletes a value in an export file, gives false.
bool ParseData(std::u16string_view s, RegValue* v) {
  s = Trim(s);
  if (!s.empty() && s.front() == u'"') {
    std::u16string text;
    if (!TakeQuoted(&s, &text) || !Trim(s).empty()) return false;
    v->type = kRegSz;
    v->data = RegTextData(text);
    return true;
  }
  if (s.substr(0, 6) == u"dword:") {
    s.remove_prefix(6);
    // At most eight digits, so n cannot overflow. "dword:12a" gives 0x12A, stored as 2A 01 00 00.
    if (s.empty() || s.size() > 8) return false;
    uint32_t n = 0;
    for (char16_t c : s) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      n = n << 4 | static_cast<uint32_t>(d);
    }
    v->type = kRegDword;
    v->data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
    return true;
  }
  if (s.substr(0, 4) == u"hex:") {
    v->type = kRegBinary;
    return ParseHexBytes(s.substr(4), &v->data);
  }
  if (s.substr(0, 4) == u"hex(") {
    const size_t close = s.find(u"):");
    // The digits start at index 4, so close is 5 to 12 for one to eight digits; in "hex(2):" it is
    // 5.
    if (close == std::u16string_view::npos || close == 4 || close > 12) return false;
    uint64_t type = 0;
    for (char16_t c : s.substr(4, close - 4)) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      type = type << 4 | static_cast<uint64_t>(d);
    }
    if (type > UINT32_MAX) return false;
    v->type = static_cast<uint32_t>(type);
    return ParseHexBytes(s.substr(close + 2), &v->data);
  }
  return false;
}

// A repeated name takes the later value but keeps the first entry's place and case, so no key ends
// up with two values of the same name.
void SetNamed(Key& key, std::u16string name, RegValue value) {
  for (NamedValue& nv : key.values) {
    if (SameName(nv.name, name)) {
      nv.value = std::move(value);
      return;
    }
  }
  key.values.push_back({std::move(name), std::move(value)});
}

// A line of the file as the parser sees it: hex data continued over several lines is joined.
std::vector<std::u16string> LogicalLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  std::u16string pending;
  bool continuing = false;
  size_t pos = 0;
  // The bound includes text.size() so that the piece after the last line feed counts too, even
  // when empty; pos then becomes size + 1 and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find(u'\n', pos);
    if (nl == std::u16string_view::npos) nl = text.size();
    std::u16string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && (line.back() == u'\r' || IsSpace(line.back()))) line.remove_suffix(1);
    if (continuing) line = Trim(line);
    const bool more = !line.empty() && line.back() == u'\\' &&
                      (continuing || line.find(u"=hex") != std::u16string_view::npos);
    if (more) line.remove_suffix(1);
    pending.append(line);
    continuing = more;
    if (!more) {
      lines.push_back(std::move(pending));
      pending.clear();
    }
  }
  if (continuing) lines.push_back(std::move(pending));  // cut short: its data fails to parse
  return lines;
}

// Tells whether text can be written in quotes and read back byte for byte: whole units, a
// terminator at the very end, no zero or line break before it, no broken surrogate pair. 41 00 00
// 00 passes; 41 00 alone has no terminator and is written as hex(1): instead.
bool IsPrintableText(const std::vector<uint8_t>& data) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const size_t units = data.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (i + 1 == units) return c == 0;
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {  // a high surrogate needs its low half
      // The last unit is the terminator's place, so a high surrogate just before it has no
      // partner.
      if (i + 2 >= units) return false;
      const char16_t d = static_cast<char16_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (d < 0xDC00 || d > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return false;
}

void AppendQuoted(std::u16string& out, std::u16string_view s) {
  out.push_back(u'"');
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
}

void AppendAscii(std::u16string& out, std::string_view s) { out.append(s.begin(), s.end()); }

void AppendValue(std::u16string& out, const NamedValue& nv) {
  const size_t lineStart = out.size();
  if (nv.name.empty()) {
    out.push_back(u'@');
  } else {
    AppendQuoted(out, nv.name);
  }
  out.push_back(u'=');
  const RegValue& v = nv.value;
  if (v.type == kRegSz && IsPrintableText(v.data)) {
    std::u16string text;
    // Stops before the two terminator bytes, which RegTextData adds again on reading: six bytes
    // give two characters.
    for (size_t i = 0; i + 2 < v.data.size(); i += 2)
      text.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
    AppendQuoted(out, text);
    AppendAscii(out, "\r\n");
    return;
  }
  char buf[32];
  // A kRegDword value of any other length does not fit this form and goes out as hex(4): below,
  // which keeps its bytes.
  if (v.type == kRegDword && v.data.size() == 4) {
    const uint32_t n = static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
                       static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
    std::snprintf(buf, sizeof buf, "dword:%08x\r\n", n);
    AppendAscii(out, buf);
    return;
  }
  if (v.type == kRegBinary) {
    AppendAscii(out, "hex:");
  } else {
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    AppendAscii(out, buf);
  }
  // Counted from the start of the name, so a long name leaves less room for data on the first
  // line.
  size_t column = out.size() - lineStart;
  for (size_t i = 0; i < v.data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
    AppendAscii(out, buf);
    column += 2;
    if (i + 1 == v.data.size()) break;
    out.push_back(u',');
    ++column;
    // Checks for room for another byte and its comma. A continuation line starts at column 2:
    // after 24 bytes it is at 74, and 74 + 3 still fits; after 25 it is at 77 and wraps.
    if (column + 3 > kHexLineWidth) {
      AppendAscii(out, "\\\r\n  ");
      column = 2;
    }
  }
  AppendAscii(out, "\r\n");
}

}  // namespace

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Builds the map key by lowering the components and joining them with 0x01. SplitPath keeps that
// character out of names, so two paths fold alike only if they differ in nothing but ASCII case.
// No components give the empty string, which is the root.
std::u16string Fold(const std::vector<std::u16string>& components) {
  std::u16string f;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) f.push_back(u'\x01');
    for (char16_t c : components[i]) f.push_back(Lower(c));
  }
  return f;
}

bool SplitPath(std::u16string_view path, std::vector<std::u16string>* components) {
  components->clear();
  while (!path.empty()) {
    const size_t sep = path.find(u'\\');
    const std::u16string_view part = path.substr(0, sep);
    path = sep == std::u16string_view::npos ? std::u16string_view() : path.substr(sep + 1);
    if (part.empty()) continue;
    if (part.size() > kMaxKeyComponent) return false;
    // Besides breaking lines, a control character could be mistaken for the separator in Fold.
    for (char16_t c : part)
      if (c < 0x20) return false;
    components->emplace_back(part);
  }
  return true;
}

// Walks down from the root, where i is 0, and adds each missing level, so a key is never added
// without its parents. An existing key keeps the path and case it was created with. The reference
// stays valid while more keys are added, because std::map does not move its nodes.
Key& EnsureKey(Hive& hive, const std::vector<std::u16string>& components) {
  Key* last = nullptr;
  std::vector<std::u16string> prefix;
  std::u16string joined;
  for (size_t i = 0; i <= components.size(); ++i) {
    if (i) {
      prefix.push_back(components[i - 1]);
      if (i > 1) joined.push_back(u'\\');
      joined.append(components[i - 1]);
    }
    auto [it, added] = hive.try_emplace(Fold(prefix));
    if (added) it->second.path = joined;
    last = &it->second;
  }
  return *last;
}

bool Parse(const uint8_t* data, size_t size, std::u16string_view rootName, Hive* out) {
  out->clear();
  // The root goes in first, so it is present even when the file has no entry for it. On false,
  // *out may hold part of the file and must be discarded.
  EnsureKey(*out, {});
  if (size == 0) return true;
  std::u16string text;
  if (!Decode(data, size, &text)) return false;
  const std::vector<std::u16string> lines = LogicalLines(text);
  size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  // Only a size of zero counts as an empty hive; a file of blanks, or of a byte order mark alone,
  // is refused.
  if (i == lines.size()) return false;
  const std::u16string_view header = Trim(lines[i]);
  if (header != kHeader5 && header != kHeader4) return false;
  Key* current = nullptr;
  for (++i; i < lines.size(); ++i) {
    std::u16string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      if (line.back() != u']' || line.size() < 2 || line[1] == u'-') return false;
      std::u16string_view path = line.substr(1, line.size() - 2);
      const size_t sep = path.find(u'\\');
      if (!SameName(path.substr(0, sep), rootName)) return false;
      path = sep == std::u16string_view::npos ? std::u16string_view() : path.substr(sep + 1);
      std::vector<std::u16string> components;
      if (!SplitPath(path, &components)) return false;
      // A key that appears twice in the file is continued, not replaced, so its values merge.
      current = &EnsureKey(*out, components);
      continue;
    }
    if (!current) return false;
    std::u16string name;
    // The @ leaves name empty, which stands for the default value; a quoted empty name is refused,
    // so the default has one spelling.
    if (line.front() == u'@') {
      line.remove_prefix(1);
    } else if (!TakeQuoted(&line, &name) || name.empty()) {
      return false;
    }
    line = Trim(line);
    if (line.empty() || line.front() != u'=') return false;
    RegValue value;
    if (!ParseData(line.substr(1), &value)) return false;
    SetNamed(*current, std::move(name), std::move(value));
  }
  return true;
}

// Writes the version 5 header and UTF-16LE whatever the source was, so a REGEDIT4 or UTF-8 file is
// converted by its first rewrite. Map order puts each key before its subkeys, and values keep the
// order they have in the key.
std::vector<uint8_t> Format(const Hive& hive, std::u16string_view rootName) {
  std::u16string text;
  text.append(kHeader5);
  AppendAscii(text, "\r\n\r\n");
  for (const auto& [folded, key] : hive) {
    // The root is written only when it holds values; every other key always.
    if (key.path.empty() && key.values.empty()) continue;
    text.push_back(u'[');
    text.append(rootName);
    if (!key.path.empty()) {
      text.push_back(u'\\');
      text.append(key.path);
    }
    AppendAscii(text, "]\r\n");
    for (const NamedValue& nv : key.values) AppendValue(text, nv);
    AppendAscii(text, "\r\n");
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(2 + 2 * text.size());
  bytes.push_back(0xFF);
  bytes.push_back(0xFE);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

}  // namespace zplat::regfile

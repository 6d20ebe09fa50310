/*
 * Turns the bytes of a drag into local file paths or text. A file list is cut into lines, each
 * line is checked as a URI of this host and then percent-decoded, and lines that fail are dropped
 * without failing the whole list. Text is taken from the first of three formats that is both
 * offered and delivered.
 */
#include "platform/dnd/data_object.h"

#include <algorithm>
#include <cctype>

namespace zplat {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; false for a broken escape.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // An escape needs two more characters: for "%4" the test is 0 + 2 >= 2 and the text is
    // refused.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%20" gives 2 * 16 + 0 = 32, a blank.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Lowers the text but not the prefix, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char p, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == p;
         });
}

// The local path of one URI, or false.
bool LocalPath(std::string_view uri, std::string* path) {
  if (!StartsWithNoCase(uri, "file:")) return false;
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view host = rest.substr(0, slash);
    // The length test keeps out longer names that merely begin with "localhost".
    if (!host.empty() && !(host.size() == 9 && StartsWithNoCase(host, "localhost"))) return false;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest[0] != '/') return false;
  if (!Unescape(rest, path)) return false;
  // A NUL would cut the path short in system calls, so it is looked for after decoding, where
  // "%00" has become one.
  return path->find('\0') == std::string::npos;
}

}  // namespace

std::vector<std::string> PathsFromUriList(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string path;
    if (LocalPath(line, &path)) paths.push_back(std::move(path));
  }
  return paths;
}

bool GetDroppedFiles(DataObject* data, std::vector<std::string>* paths) {
  std::string bytes;
  if (!data || !data->GetData(kFormatUriList, &bytes)) return false;
  *paths = PathsFromUriList(bytes);
  return true;
}

bool GetDroppedText(DataObject* data, std::string* text) {
  if (!data) return false;
  const std::vector<std::string> offered = data->Formats();
  // UTF-8 forms first; plain text without a charset is taken as UTF-8 too, this platform's text.
  for (const char* format : {kFormatUtf8Text, kFormatUtf8String, kFormatPlainText}) {
    // A format that is offered but cannot be read does not end the search; the next one is tried.
    if (std::find(offered.begin(), offered.end(), format) != offered.end() && data->GetData(format, text)) {
      return true;
    }
  }
  return false;
}

}  // namespace zplat

// Loads a 1 MB and a 20 MB document and walks every element (child count, element children in
// order, two attribute values each) through the MSXMLA_ exports, and does the same walk
// directly over libxml2 in the same run. Prints the ratio; the goal is at most 1.5.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "domwick/domwick.h"
#include "platform/utf.h"

namespace {

constexpr int kRounds = 5;  // best of, to keep other load on the machine out of the figure

// A catalog of groups of items with attributes, non-ASCII text and indentation.
std::string MakeDocument(size_t bytes) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog version=\"3\">\n";
  for (int g = 0; s.size() < bytes; ++g) {
    s += "  <group id=\"g" + std::to_string(g) + "\" name=\"\xe5\x88\x86\xe7\xbb\x84 " + std::to_string(g) + "\">\n";
    for (int i = 0; i < 20; ++i) {
      s += "    <item id=\"i" + std::to_string(g * 20 + i) + "\" name=\"item &amp; " + std::to_string(i) +
           "\" price=\"" + std::to_string(i * 3) + ".50\"><note>\xe6\xb3\xa8 note " + std::to_string(i) +
           "</note><tag/></item>\n";
    }
    s += "  </group>\n";
  }
  s += "</catalog>\n";
  return s;
}

struct Tally {
  uint64_t elements = 0;
  uint64_t valueUnits = 0;
};

void WalkExports(zplat::IXMLDOMNode* node, Tally& t) {
  ++t.elements;
  for (const char16_t* name : {u"id", u"name"}) {
    zplat::BSTR v = nullptr;
    if (MSXMLA_GetAttrValue(node, name, &v) == 0) {
      t.valueUnits += zplat::SysStringLen(v);
      zplat::SysFreeString(v);
    }
  }
  int32_t count = 0;
  MSXMLA_GetChildCount(node, &count);
  zplat::IXMLDOMNode* cur = nullptr;
  int32_t seen = 0;
  if (MSXMLA_GetFirstChildNode(node, &cur) == 0) {
    while (cur) {
      ++seen;
      WalkExports(cur, t);
      zplat::IXMLDOMNode* next = nullptr;
      MSXMLA_GetNextNode(cur, &next);
      MSXMLA_Release(&cur);
      cur = next;
    }
  }
  if (seen != count) std::fprintf(stderr, "count mismatch\n");
}

void WalkDirect(xmlNodePtr node, Tally& t) {
  ++t.elements;
  for (const char* name : {"id", "name"}) {
    if (xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name))) {
      t.valueUnits += zplat::Utf8ToUtf16(reinterpret_cast<const char*>(v)).size();
      xmlFree(v);
    }
  }
  const uint64_t count = xmlChildElementCount(node);
  uint64_t seen = 0;
  for (xmlNodePtr c = xmlFirstElementChild(node); c; c = xmlNextElementSibling(c)) {
    ++seen;
    WalkDirect(c, t);
  }
  if (seen != count) std::fprintf(stderr, "count mismatch\n");
}

template <typename F>
double BestMs(F&& f) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count());
  }
  return best;
}

Tally ExportsFromFile(const std::u16string& path) {
  Tally t;
  zplat::IXMLDOMDocument* doc = nullptr;
  zplat::IXMLDOMNode* root = nullptr;
  MSXMLA_Create(&doc);
  if (MSXMLA_LoadFile(doc, path.c_str(), &root) == 0) WalkExports(root, t);
  MSXMLA_Release(&root);
  MSXMLA_Release(&doc);
  return t;
}

Tally DirectFromFile(const std::string& path) {
  Tally t;
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (doc) WalkDirect(xmlDocGetRootElement(doc), t);
  xmlFreeDoc(doc);
  return t;
}

Tally ExportsFromText(const std::u16string& text) {
  Tally t;
  zplat::IXMLDOMDocument* doc = nullptr;
  zplat::IXMLDOMNode* root = nullptr;
  MSXMLA_Create(&doc);
  if (MSXMLA_LoadBuffer(doc, text.c_str(), &root) == 0) WalkExports(root, t);
  MSXMLA_Release(&root);
  MSXMLA_Release(&doc);
  return t;
}

// The direct peer gets the same UTF-16 text and converts it for libxml2, as a caller would.
Tally DirectFromText(const std::u16string& text) {
  Tally t;
  const std::string utf8 = zplat::Utf16ToUtf8(text);
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
  xmlFreeParserCtxt(ctxt);
  if (doc) WalkDirect(xmlDocGetRootElement(doc), t);
  xmlFreeDoc(doc);
  return t;
}

void Report(const char* what, size_t mb, double ours, double direct, const Tally& a, const Tally& b) {
  const bool same = a.elements == b.elements && a.valueUnits == b.valueUnits;
  std::printf("%-6s %2zu MB: exports %8.1f ms, libxml2 direct %8.1f ms, ratio %.2f (goal <= 1.50)%s  [%" PRIu64 " elements]\n",
              what, mb, ours, direct, ours / direct, same ? "" : "  WALKS DIFFER",
              a.elements);
}

}  // namespace

int main() {
  xmlInitParser();
  for (size_t mb : {1, 20}) {
    const std::string text = MakeDocument(mb << 20);
    const std::string path = "/tmp/bench_domwick_" + std::to_string(getpid()) + "_" + std::to_string(mb) + ".xml";
    std::ofstream(path, std::ios::binary) << text;
    const std::u16string wpath = zplat::Utf8ToUtf16(path);
    const std::u16string wtext = zplat::Utf8ToUtf16(text);

    Tally a, b;
    const double ours = BestMs([&] { a = ExportsFromFile(wpath); });
    const double direct = BestMs([&] { b = DirectFromFile(path); });
    Report("file", mb, ours, direct, a, b);
    const double oursText = BestMs([&] { a = ExportsFromText(wtext); });
    const double directText = BestMs([&] { b = DirectFromText(wtext); });
    Report("text", mb, oursText, directText, a, b);
    std::remove(path.c_str());
  }
  return 0;
}

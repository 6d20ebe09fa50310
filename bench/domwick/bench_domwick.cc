// Loads a 1 MB and a 20 MB document and walks every element (child count, element children in
// order, two attribute values each) through the MSXMLA_ exports, and does the same walk
// directly over libxml2 in the same run. Prints the ratio; the goal is at most 1.5.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "domwick/domwick.h"
#include "platform/utf.h"

namespace {

constexpr int kRounds = 7;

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

// Processor time of this thread: other work on a busy machine does not count.
double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Best of kRounds for each side after one warm-up of each; the sides take turns going first so
// that neither always meets the memory that the other just gave back.
template <typename A, typename B>
void BestOfBoth(A&& a, B&& b, double* aMs, double* bMs) {
  a();
  b();
  *aMs = *bMs = 1e300;
  auto timed = [](auto& f, double* best) {
    const double start = CpuMs();
    f();
    *best = std::min(*best, CpuMs() - start);
  };
  for (int r = 0; r < kRounds; ++r) {
    if (r % 2) {
      timed(b, bMs);
      timed(a, aMs);
    } else {
      timed(a, aMs);
      timed(b, bMs);
    }
  }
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

// Every row within the goal, and both walks saw the same document.
bool g_met = true;

void Report(const char* what, size_t mb, double ours, double direct, const Tally& a, const Tally& b) {
  const bool same = a.elements == b.elements && a.valueUnits == b.valueUnits;
  g_met = g_met && same && ours / direct <= 1.5;
  std::printf("%-6s %2zu MB: exports %8.1f ms CPU, libxml2 direct %8.1f ms CPU, ratio %.2f (goal <= 1.50)%s  [%" PRIu64 " elements]\n",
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
    double ours, direct;
    BestOfBoth([&] { a = ExportsFromFile(wpath); }, [&] { b = DirectFromFile(path); }, &ours, &direct);
    Report("file", mb, ours, direct, a, b);
    BestOfBoth([&] { a = ExportsFromText(wtext); }, [&] { b = DirectFromText(wtext); }, &ours, &direct);
    Report("text", mb, ours, direct, a, b);
    std::remove(path.c_str());
  }
  std::printf("verdict vs the libxml2 direct walk (exports at most 1.50x its CPU time in every row): %s\n",
              g_met ? "met" : "NOT met");
  return 0;
}

// Fuzz target: arbitrary bytes as the text of MSXMLA_LoadBuffer (as UTF-16 units, and as UTF-8
// made wide), then a full walk of the result through the exports and a save.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "domwick/domwick.h"
#include "platform/report.h"
#include "platform/utf.h"

namespace {

void Walk(zplat::IXMLDOMNode* node, int depth) {
  int32_t count = 0;
  if (MSXMLA_GetChildCount(node, &count) != 0) return;
  zplat::BSTR v = nullptr;
  for (const char16_t* name : {u"a", u"id", u"xmlns", u"p:a"}) {
    if (MSXMLA_GetAttrValue(node, name, &v) == 0) zplat::SysFreeString(v);
  }
  zplat::IXMLDOMNode* probe = nullptr;
  if (MSXMLA_GetChild(node, u"a", &probe) == 0) MSXMLA_Release(&probe);
  if (MSXMLA_GetChildByTagIndex(node, u"a", 1, &probe) == 0) MSXMLA_Release(&probe);
  if (MSXMLA_GetChildByIndex(node, count, &probe) == 0) __builtin_trap();  // past the end
  zplat::IXMLDOMNode* cur = nullptr;
  int32_t seen = 0;
  if (MSXMLA_GetFirstChildNode(node, &cur) == 0) {
    while (cur) {
      ++seen;
      if (depth < 64) Walk(cur, depth + 1);
      zplat::IXMLDOMNode* next = nullptr;
      MSXMLA_GetNextNode(cur, &next);
      MSXMLA_Release(&cur);
      cur = next;
    }
  }
  if (seen != count) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parse errors go to the debug output; keep it quiet.
  static const bool quiet = (zplat::SetDebugSink([](const std::string&) {}), true);
  (void)quiet;
  std::u16string text;
  if (size > 0 && (data[0] & 1)) {
    text.resize((size - 1) / 2);
    if (!text.empty()) std::memcpy(text.data(), data + 1, text.size() * 2);
  } else {
    text = zplat::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size).substr(size ? 1 : 0));
  }
  // Embedded nulls end the text, as they would for the caller.
  zplat::IXMLDOMDocument* doc = nullptr;
  if (MSXMLA_Create(&doc) != 0) __builtin_trap();
  zplat::IXMLDOMNode* root = nullptr;
  if (MSXMLA_LoadBuffer(doc, text.c_str(), &root) == 0) {
    Walk(root, 0);
    static const std::string path = [] {
      static std::string p = "/tmp/fuzz_domwick_load_" + std::to_string(getpid()) + ".xml";
      std::atexit([] { std::remove(p.c_str()); });
      return p;
    }();
    const std::u16string wpath = zplat::Utf8ToUtf16(path);
    if (MSXMLA_SaveToFile(doc, wpath.c_str(), 1) == 0) {
      // What was written reads back.
      zplat::IXMLDOMNode* again = nullptr;
      if (MSXMLA_LoadFile(doc, wpath.c_str(), &again) != 0) __builtin_trap();
      MSXMLA_Release(&again);
    }
    MSXMLA_Release(&root);
  } else {
    int32_t code = 0;
    MSXMLA_CheckLoad(doc, &code);
    if (code == 0) __builtin_trap();
  }
  MSXMLA_Release(&doc);
  return 0;
}

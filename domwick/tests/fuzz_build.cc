// Fuzz target: bytes as a program of export calls that build, walk, change, save and reload
// documents while holding and dropping node handles in any order. Whatever is saved must
// read back; sanitizers watch the handles' lifetimes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "domwick/domwick.h"
#include "platform/report.h"
#include "platform/utf.h"

namespace {

using zplat::IXMLDOMDocument;
using zplat::IXMLDOMNode;

// Usable names are mixed with ones that XML does not accept ("1bad", the empty one, "a b"), so a
// create or set call may fail and its step then leaves the slot as it was.
const char16_t* const kNames[] = {u"a", u"b", u"p:c", u"xmlns:p", u"\u4e2d", u"1bad", u"", u"a b", u"xml", u"Item"};
// Serves as element text, attribute value and instruction data alike, hence the version strings
// and "?>", which would end an instruction early. U+0001 and the lone surrogate have no legal form
// in XML 1.0.
const char16_t* const kTexts[] = {u"", u"&amp;", u"<x/>", u"]]>", u"\r\n\t", u"\u0001", u"\xd800", u"v \u00e9 \U0001D11E",
                                  u"version=\"1.0\"", u"version=\"1.0\" encoding=\"UTF-8\"", u"?>"};
const char16_t* const kDocs[] = {u"<?xml version=\"1.0\"?><!--c--><r a=\"1\"><a/>t<b><a/></b></r>",
                                 u"<!DOCTYPE r [<!ENTITY e \"v\">]><r x=\"&e;\">&e;<p:c xmlns:p=\"u\"/></r>", u"<r/>",
                                 u"<broken>"};

constexpr int kSlots = 12;

// Once the bytes run out Next yields 0, so a step cut off in the middle still runs with zero
// operands.
struct Program {
  const uint8_t* p;
  size_t n;
  uint8_t Next() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

template <typename T, size_t N>
const char16_t* Pick(T (&table)[N], uint8_t b) {
  // The modulo lets any byte choose an entry: with the ten names, 13 gives index 3, "xmlns:p".
  return table[b % N];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (zplat::SetDebugSink([](const std::string&) {}), true);
  (void)quiet;
  static const std::string path = [] {
    // The process id keeps parallel fuzzers off each other's file. p is static so that the
    // captureless exit handler can reach it, and it is constructed before the handler is
    // registered, so it is destroyed after the handler has run.
    static std::string p = "/tmp/fuzz_domwick_build_" + std::to_string(getpid()) + ".xml";
    std::atexit([] { std::remove(p.c_str()); });
    return p;
  }();
  static const std::u16string wpath = zplat::Utf8ToUtf16(path);

  IXMLDOMDocument* docs[2] = {nullptr, nullptr};
  if (MSXMLA_Create(&docs[0]) != 0 || MSXMLA_Create(&docs[1]) != 0) __builtin_trap();
  IXMLDOMNode* slot[kSlots] = {};
  Program prog{data, size};
  int steps = 0;
  while (prog.n && steps++ < 200) {
    const uint8_t op = prog.Next();
    // The top bit picks the document and op % 14 the call: 137 means docs[1] and case 11.
    IXMLDOMDocument* doc = docs[op >> 7];
    // a is a reference, so a case can refill the slot; b is a plain copy and may name the same
    // node. Cases therefore finish with b before they release a.
    IXMLDOMNode*& a = slot[prog.Next() % kSlots];
    IXMLDOMNode* b = slot[prog.Next() % kSlots];
    const uint8_t arg = prog.Next();
    IXMLDOMNode* out = nullptr;
    switch (op % 14) {
      case 0:
        if (MSXMLA_CreateElementNode(doc, Pick(kNames, arg), &out) == 0) MSXMLA_Release(&a), a = out;
        break;
      case 1:
        if (MSXMLA_CreateTextNode(doc, Pick(kTexts, arg), &out) == 0) MSXMLA_Release(&a), a = out;
        break;
      case 2:
        if (a && b) MSXMLA_AppendChildNode(a, b);
        break;
      case 3:
        if (a) MSXMLA_SetNodeText(a, Pick(kTexts, arg));
        break;
      case 4:
        // One byte drives both tables: 0x35 is 53, so name 3 ("xmlns:p") with text 3 ("]]>").
        if (a) MSXMLA_SetNodeAttribute(a, Pick(kNames, arg), Pick(kTexts, arg >> 4));
        break;
      case 5:
        if (b && MSXMLA_GetFirstChildNode(b, &out) == 0) MSXMLA_Release(&a), a = out;
        break;
      case 6:
        if (b && MSXMLA_GetNextNode(b, &out) == 0) MSXMLA_Release(&a), a = out;
        break;
      case 7:
        if (b && MSXMLA_GetChildByIndex(b, arg % 4, &out) == 0) MSXMLA_Release(&a), a = out;
        break;
      case 8:
        // Later steps test the slot before use, so Release has to leave it null.
        MSXMLA_Release(&a);
        break;
      case 9: {
        int32_t elements = 0;
        MSXMLA_GetChildCount(doc, &elements);
        if (MSXMLA_SaveToFile(doc, wpath.c_str(), arg & 1) == 0) {
          // What was written reads back (a document without an element has no root to give).
          IXMLDOMNode* root = nullptr;
          // Loading into the other document replaces its content while slots may still hold nodes
          // from it.
          const int32_t r = MSXMLA_LoadFile(docs[1 - (op >> 7)], wpath.c_str(), &root);
          if (elements > 0 && r != 0) __builtin_trap();
          MSXMLA_Release(&root);
        }
        break;
      }
      case 10:
        if (MSXMLA_LoadBuffer(doc, Pick(kDocs, arg), &out) == 0) MSXMLA_Release(&a), a = out;
        break;
      case 11:
        if (b) MSXMLA_SetPI(doc, (arg & 1) ? u"xml" : u"p", Pick(kTexts, arg >> 1), b);
        break;
      case 12:
        if (MSXMLA_CreateRootNode(doc, Pick(kNames, arg), &out) == 0) MSXMLA_Release(&a), a = out;
        break;
      case 13: {
        zplat::BSTR v = nullptr;
        if (b && MSXMLA_GetAttrValue(b, Pick(kNames, arg), &v) == 0) zplat::SysFreeString(v);
        if (b && MSXMLA_GetChild(b, Pick(kNames, arg), &out) == 0) MSXMLA_Release(&a), a = out;
        break;
      }
    }
  }
  for (IXMLDOMNode*& n : slot) MSXMLA_Release(&n);
  MSXMLA_Release(&docs[0]);
  MSXMLA_Release(&docs[1]);
  return 0;
}

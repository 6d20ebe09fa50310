// The MSXMLA_ exports: each one works on the caller's thread and on the objects passed in,
// and turns any exception into -1 so that none leaves the library.
#include "domwick/domwick.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/report.h"
#include "platform/ref.h"
#include "platform/utf.h"

using zplat::BSTR;
using zplat::FAILED;
using zplat::SUCCEEDED;
using zplat::HRESULT;
using zplat::IUnknown;
using zplat::IXMLDOMDocument;
using zplat::IXMLDOMElement;
using zplat::IXMLDOMNode;
using zplat::IXMLDOMNodeList;
using zplat::IXMLDOMParseError;

namespace {

// The exports hand these numbers straight to callers, and the tests compare them as plain
// integers, so changing a value changes the interface.
constexpr int32_t kDone = 0;
constexpr int32_t kBadArgument = 1;
constexpr int32_t kNoDocument = 2;
constexpr int32_t kFailed = 3;
// Tells a later step's failure from kFailed: the search by tag and index ran out of matches, or a
// new root or instruction was made but could not be placed in the document.
constexpr int32_t kSecondStep = 4;
constexpr int32_t kException = -1;
// The platform's general failure code: what MSXMLA_CheckLoad reports when it cannot read the
// parse error.
constexpr int32_t kGeneralFailure = static_cast<int32_t>(0x80004005u);

// Unwinding destroys the Ref and Bstr locals of body before the handler returns, so references
// taken before a throw are still given back. Each lambda must deduce a single return type, which
// works because the result constants are all int32_t.
template <typename F>
int32_t Shielded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return kException;
  }
}

using zplat::Ref;

// Owns one BSTR and frees it on destruction; copying is deleted because two owners would free the
// same string.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { zplat::SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Frees the held string first, so one Bstr can serve as the out argument of several calls in
  // turn.
  BSTR* put() {
    zplat::SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  // The length comes from SysStringLen and not from a terminator, so embedded null characters stay
  // in the view.
  std::u16string_view view() const { return std::u16string_view(s_ ? s_ : u"", zplat::SysStringLen(s_)); }

 private:
  BSTR s_ = nullptr;
};

// Whether the node's full name is exactly name; false also when the name cannot be read.
bool HasName(IXMLDOMNode* node, std::u16string_view name) {
  Bstr n;
  return SUCCEEDED(node->get_nodeName(n.put())) && n.view() == name;
}

// Steps cur to its next element sibling (null at the end); false when the walk failed.
bool NextElement(Ref<IXMLDOMNode>& cur) {
  // The sibling goes into a raw pointer first because cur is the object being called and must stay
  // alive until the call returns. Only then is cur released and made to take over the new
  // reference.
  IXMLDOMNode* next = nullptr;
  const HRESULT hr = cur->get_nextElementSibling(&next);
  cur.reset();
  *cur.put() = next;
  return SUCCEEDED(hr);
}

// Skips a leading declaration or comment by asking for the first element. root is written only on
// success, and the caller then owns that reference.
int32_t HandOutRoot(IXMLDOMDocument* document, IXMLDOMNode** root) {
  Ref<IXMLDOMNode> first;
  if (document->get_firstElementChild(first.put()) != zplat::S_OK || !first) return kFailed;
  *root = first.detach();
  return kDone;
}

}  // namespace

ZV_EXPORT int32_t MSXMLA_Create(IXMLDOMDocument** document) {
  return Shielded([&] {
    // A document that cannot be created or configured gives the same code as a null argument.
    if (!document) return kBadArgument;
    Ref<IXMLDOMDocument> doc;
    if (FAILED(zplat::CreateDOMDocument(doc.put())) || !doc) return kBadArgument;
    // With async off, load returns only once parsing has ended, so MSXMLA_LoadFile can read the
    // result at once. The caller gets the document only after all four settings are accepted;
    // otherwise doc releases it.
    if (FAILED(doc->put_async(zplat::VARIANT_FALSE)) || FAILED(doc->put_validateOnParse(zplat::VARIANT_FALSE)) ||
        FAILED(doc->put_resolveExternals(zplat::VARIANT_FALSE)) ||
        FAILED(doc->put_preserveWhiteSpace(zplat::VARIANT_TRUE)))
      return kBadArgument;
    *document = doc.detach();
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_Release(IUnknown** object) {
  return Shielded([&] {
    if (!object || !*object) return kDone;
    // The caller's slot is cleared before the release, so a repeated call on the same variable
    // finds null and does nothing.
    IUnknown* p = *object;
    *object = nullptr;
    p->Release();
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_LoadFile(IXMLDOMDocument* document, const char16_t* path, IXMLDOMNode** root) {
  return Shielded([&] {
    // Checked before the document, so a call with both a null path and a null document gives 1,
    // not 2.
    if (!path || !root) return kBadArgument;
    if (!document) return kNoDocument;
    zplat::VARIANT_BOOL ok = zplat::VARIANT_FALSE;
    // Both the HRESULT and the flag are tested, since malformed XML may be reported as S_FALSE,
    // which FAILED does not catch. The reason stays with the document for MSXMLA_CheckLoad.
    if (FAILED(document->load(path, &ok)) || ok != zplat::VARIANT_TRUE) return kFailed;
    return HandOutRoot(document, root);
  });
}

ZV_EXPORT int32_t MSXMLA_LoadBuffer(IXMLDOMDocument* document, const char16_t* text, IXMLDOMNode** root) {
  return Shielded([&] {
    if (!text || !root) return kBadArgument;
    if (!document) return kNoDocument;
    zplat::VARIANT_BOOL ok = zplat::VARIANT_FALSE;
    if (FAILED(document->loadXML(text, &ok)) || ok != zplat::VARIANT_TRUE) return kFailed;
    return HandOutRoot(document, root);
  });
}

// Returns the first match in document order. A miss leaves element as it was, unlike
// MSXMLA_GetChildByTagIndex, which nulls it.
ZV_EXPORT int32_t MSXMLA_GetChild(IXMLDOMNode* node, const char16_t* name, IXMLDOMNode** element) {
  return Shielded([&] {
    if (!node || !name || !element) return kBadArgument;
    const std::u16string_view want = zplat::U16View(name);
    Ref<IXMLDOMNode> cur;
    if (FAILED(node->get_firstElementChild(cur.put()))) return kFailed;
    while (cur) {
      if (HasName(cur.get(), want)) {
        *element = cur.detach();
        return kDone;
      }
      if (!NextElement(cur)) return kFailed;
    }
    return kFailed;
  });
}

ZV_EXPORT int32_t MSXMLA_GetChildByIndex(IXMLDOMNode* node, int32_t index, IXMLDOMNode** element) {
  return Shielded([&] {
    if (!node || index < 0 || !element) return kBadArgument;
    Ref<IXMLDOMNode> cur;
    if (FAILED(node->get_firstElementChild(cur.put()))) return kFailed;
    // Counts from 0 over elements of any name: in <r><x/>t<y/></r> index 1 is y, because the text
    // is not counted. Each call walks from the first child again.
    for (int32_t i = 0; cur; ++i) {
      if (i == index) {
        *element = cur.detach();
        return kDone;
      }
      if (!NextElement(cur)) return kFailed;
    }
    return kFailed;  // no such child: reported, out left as it was
  });
}

ZV_EXPORT int32_t MSXMLA_GetChildByTagIndex(IXMLDOMNode* node, const char16_t* name, int32_t index,
                                            IXMLDOMNode** element) {
  return Shielded([&] {
    if (!node || !name || index < 0 || !element) return kBadArgument;
    const std::u16string_view want = zplat::U16View(name);
    Ref<IXMLDOMNode> cur;
    // A failure here returns before element is nulled; from the next line on, a miss or a failed
    // walk leaves it null.
    if (FAILED(node->get_firstElementChild(cur.put()))) return kFailed;
    *element = nullptr;
    int32_t seen = 0;
    while (cur) {
      // The order of the operands matters: seen grows only for matching names. For children x, y,
      // x and index 1, the first x compares 0 and raises seen to 1, y is passed over, and the last
      // x matches.
      if (HasName(cur.get(), want) && seen++ == index) {
        *element = cur.detach();
        return kDone;
      }
      if (!NextElement(cur)) return kFailed;
    }
    return kSecondStep;
  });
}

ZV_EXPORT int32_t MSXMLA_GetChildCount(IXMLDOMNode* node, int32_t* count) {
  return Shielded([&] {
    if (!node || !count) return kBadArgument;
    int32_t n = 0;
    if (FAILED(node->get_childElementCount(&n))) return kFailed;
    *count = n;
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_GetFirstChildNode(IXMLDOMNode* node, IXMLDOMNode** element) {
  return Shielded([&] {
    if (!node || !element) return kBadArgument;
    Ref<IXMLDOMNode> first;
    if (node->get_firstElementChild(first.put()) != zplat::S_OK || !first) return kFailed;
    *element = first.detach();
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_GetNextNode(IXMLDOMNode* node, IXMLDOMNode** element) {
  return Shielded([&] {
    if (!node || !element) return kBadArgument;
    Ref<IXMLDOMNode> next;
    // Reaching the end and a failed call look the same to the caller: kFailed with a null element.
    if (node->get_nextElementSibling(next.put()) != zplat::S_OK || !next) {
      *element = nullptr;
      return kFailed;
    }
    *element = next.detach();
    return kDone;
  });
}

// On success the caller owns the returned string and has to free it.
ZV_EXPORT int32_t MSXMLA_GetAttrValue(IXMLDOMNode* node, const char16_t* name, BSTR* value) {
  return Shielded([&] {
    if (!node || !name || !value) return kBadArgument;
    // Only elements have attributes; the element looks the name up among them in order.
    Ref<IXMLDOMElement> element;
    if (node->QueryElement(element.put()) != zplat::S_OK || !element) return kFailed;
    BSTR v = nullptr;
    // A missing attribute comes back as S_FALSE, so the test is against S_OK. An attribute with an
    // empty value still succeeds.
    if (element->getAttribute(name, &v) != zplat::S_OK || !v) {
      zplat::SysFreeString(v);
      return kFailed;
    }
    *value = v;
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_ReportError(IXMLDOMParseError* error, int32_t /*reserved*/) {
  return Shielded([&] {
    if (!error) return kBadArgument;
    int32_t line = 0, position = 0, code = 0;
    Bstr reason, url;
    // The getters' results are not checked; the zeros and empty strings set above stand for
    // whatever is not delivered.
    error->get_line(&line);
    error->get_linepos(&position);
    error->get_errorCode(&code);
    error->get_reason(reason.put());
    error->get_url(url.put());
    // The longest heading is 70 characters, with 8 hex digits and two 11-character numbers, plus
    // the terminator. The reason and URL have no such bound, so they are added to a std::string.
    char head[96];
    std::snprintf(head, sizeof head, "XML parse error 0x%08" PRIX32 " at line %" PRId32 ", position %" PRId32 ": ",
                  static_cast<uint32_t>(code), line, position);
    std::string text = head + zplat::Utf16ToUtf8(reason.view());
    if (!url.view().empty()) text += " (" + zplat::Utf16ToUtf8(url.view()) + ")";
    zplat::DebugOutput(text);
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_CheckLoad(IXMLDOMDocument* document, int32_t* code) {
  return Shielded([&] {
    if (!code) return kBadArgument;
    if (!document) {
      *code = kGeneralFailure;
      return kNoDocument;
    }
    // Stays the general failure unless both the error object and its code can be read. The return
    // value is kDone either way, so callers must look at code to learn how the load went.
    int32_t result = kGeneralFailure;
    Ref<IXMLDOMParseError> error;
    int32_t c = 0;
    if (SUCCEEDED(document->get_parseError(error.put())) && error && SUCCEEDED(error->get_errorCode(&c))) {
      result = c;
      // The report has its own shield, so an exception while reporting cannot keep the code from
      // being stored.
      if (c != 0) MSXMLA_ReportError(error.get(), 0);
    }
    *code = result;
    return kDone;
  });
}

// The new element belongs to the document but has no place in its tree until
// MSXMLA_AppendChildNode puts it there.
ZV_EXPORT int32_t MSXMLA_CreateElementNode(IXMLDOMDocument* document, const char16_t* name, IXMLDOMNode** element) {
  return Shielded([&] {
    if (!name || !element) return kBadArgument;
    if (!document) return kNoDocument;
    Ref<IXMLDOMElement> e;
    if (FAILED(document->createElement(name, e.put())) || !e) return kFailed;
    *element = e.detach();
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_CreateRootNode(IXMLDOMDocument* document, const char16_t* name, IXMLDOMNode** element) {
  return Shielded([&] {
    if (!name || !element) return kBadArgument;
    if (!document) return kNoDocument;
    Ref<IXMLDOMElement> e;
    if (FAILED(document->createElement(name, e.put())) || !e) return kFailed;
    // Replaces an existing document element. On failure e releases the new element and the
    // caller's pointer is not touched.
    if (FAILED(document->putref_documentElement(e.get()))) return kSecondStep;
    *element = e.detach();
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_CreateTextNode(IXMLDOMDocument* document, const char16_t* text, IXMLDOMNode** node) {
  return Shielded([&] {
    if (!node) return kBadArgument;
    if (!document) return kNoDocument;
    Ref<IXMLDOMNode> t;
    if (FAILED(document->createTextNode(text ? text : u"", t.put())) || !t) return kFailed;
    *node = t.detach();
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_AppendChildNode(IXMLDOMNode* parent, IXMLDOMNode* child) {
  return Shielded([&] {
    if (!parent || !child) return kBadArgument;
    return FAILED(parent->appendChild(child, nullptr)) ? kFailed : kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_SetNodeAttribute(IXMLDOMNode* element, const char16_t* name, const char16_t* value) {
  return Shielded([&] {
    if (!element || !name) return kBadArgument;
    Ref<IXMLDOMElement> e;
    if (FAILED(element->QueryElement(e.put())) || !e) return kFailed;
    // A null value is stored as an empty one, and an existing attribute of that name is replaced.
    return FAILED(e->setAttribute(name, value ? value : u"")) ? kFailed : kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_SetPI(IXMLDOMDocument* document, const char16_t* target, const char16_t* data,
                               IXMLDOMNode* before) {
  return Shielded([&] {
    if (!target || !data || !before) return kBadArgument;
    if (!document) return kNoDocument;
    Ref<IXMLDOMNode> first;
    if (FAILED(document->get_firstChild(first.put()))) return kFailed;
    zplat::DOMNodeType type = zplat::NODE_INVALID;
    // The target is not compared: whichever instruction comes first, the XML declaration included,
    // ends the call with success and nothing inserted.
    if (first && SUCCEEDED(first->get_nodeType(&type)) && type == zplat::NODE_PROCESSING_INSTRUCTION) return kDone;
    Ref<IXMLDOMNode> pi;
    if (FAILED(document->createProcessingInstruction(target, data, pi.put())) || !pi) return kFailed;
    if (FAILED(document->insertBefore(pi.get(), before, nullptr))) return kSecondStep;
    return kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_SetNodeText(IXMLDOMNode* node, const char16_t* text) {
  return Shielded([&] {
    // Null text is refused here, whereas MSXMLA_CreateTextNode takes it as empty.
    if (!node || !text) return kBadArgument;
    return FAILED(node->put_text(text)) ? kFailed : kDone;
  });
}

ZV_EXPORT int32_t MSXMLA_SaveToFile(IXMLDOMDocument* document, const char16_t* path, int32_t clear) {
  return Shielded([&] {
    if (!path) return kBadArgument;
    if (!document) return kNoDocument;
    // Saving comes before clearing, so a failed write leaves the tree whole.
    if (FAILED(document->save(path))) return kFailed;
    if (clear) {
      Ref<IXMLDOMNodeList> children;
      int32_t length = 0;
      if (SUCCEEDED(document->get_childNodes(children.put())) && children && SUCCEEDED(children->get_length(&length))) {
        for (int32_t i = 0; i < length; ++i) {
          Ref<IXMLDOMNode> child;
          // The list is live: removing item 0 moves the next child into its place, so the index
          // stays 0. The length read beforehand bounds the loop even if a removal fails, and
          // trouble while clearing does not change the result.
          if (children->get_item(0, child.put()) != zplat::S_OK || !child) break;
          document->removeChild(child.get(), nullptr);
        }
      }
    }
    return kDone;
  });
}

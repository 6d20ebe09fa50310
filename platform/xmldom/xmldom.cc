/*
 * Implements a COM-style XML document object on top of libxml2 trees. A load or loadXML call
 * parses into a new tree, which replaces the document's current one; save serializes the tree,
 * parses the result again as a check and then replaces the file. Node objects are thin
 * reference-counted wrappers, at most one per libxml2 node, found again through the node's
 * _private field. Each wrapper holds a reference on its tree and on its document, so nodes from
 * before a reload stay usable but can't be mixed with the new tree. Reference counts are atomic,
 * but nothing here locks a tree, so its users must not change it concurrently.
 */
#include "platform/xmldom/xmldom.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/export_guard.h"
#include "platform/utf.h"
#include "platform/xmldom/bstr_internal.h"
#include "platform/xmldom/xml_file.h"

namespace zplat {
namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
std::string_view View(const xmlChar* s) { return s ? std::string_view(C(s)) : std::string_view(); }

// ---- texts ------------------------------------------------------------------------------

// Whether every unit is an XML character (well-paired surrogates, no control characters
// other than tab, line feed and carriage return, no U+FFFE/U+FFFF).
bool IsXmlText(std::u16string_view s) {
  // Works on UTF-16 units, so a surrogate pair takes two steps: D83D DE00 passes as one character,
  // while D83D alone, or DE00 without a unit like D83D before it, fails.
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u < 0x20) {
      if (u != 0x9 && u != 0xA && u != 0xD) return false;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      // The bounds test comes first, so a high surrogate that ends the text is refused without
      // reading past it.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if ((u >= 0xDC00 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF) {
      return false;
    }
  }
  return true;
}

// UTF-8 form of a caller's text; false when it holds something that is not XML text.
bool ToXmlUtf8(const char16_t* s, std::string* out) {
  const std::u16string_view v = U16View(s);
  if (!IsXmlText(v)) return false;
  *out = Utf16ToUtf8(v);
  return true;
}

// xmlValidateQName returns 0 for a valid name, and its second argument 0 forbids surrounding
// blanks. So "a" and "p:a" pass, while "1a", " a" and "p:a:b" fail, as do null and empty names.
bool ToXmlName(const char16_t* s, std::string* out) {
  return s && *s && ToXmlUtf8(s, out) && xmlValidateQName(X(out->c_str()), 0) == 0;
}

// Allocates for the worst case and trims afterwards. One to three UTF-8 bytes give one UTF-16 unit
// and four bytes give two, so the byte count is an upper bound: a two-byte "é" reserves 2 units
// and is trimmed to 1. Allocation failure is reported by throwing.
BSTR BstrFromUtf8(std::string_view s) {
  // Keeps both the uint32_t length and the int capacity of size plus one within range.
  if (s.size() >= static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
  BSTR b = SysAllocStringLen(nullptr, static_cast<uint32_t>(s.size()));  // units <= bytes
  if (!b) throw std::bad_alloc();
  const int n = Utf8ToUtf16(s, b, static_cast<int>(s.size()) + 1);
  // A negative conversion result leaves an empty string.
  SysTrimStringLen(b, n < 0 ? 0 : static_cast<uint32_t>(n));
  return b;
}

// Returns S_OK or throws, so callers run it inside a GuardExport lambda and can use it directly as
// their return value.
HRESULT OutString(std::string_view s, BSTR* out) {
  *out = BstrFromUtf8(s);
  return S_OK;
}

// Owns a string that libxml2 allocated.
struct XmlString {
  xmlChar* p;
  explicit XmlString(xmlChar* s) : p(s) {}
  ~XmlString() { xmlFree(p); }
  XmlString(const XmlString&) = delete;
  XmlString& operator=(const XmlString&) = delete;
};

// ---- names ------------------------------------------------------------------------------

bool QNameIs(const xmlChar* prefix, const xmlChar* local, std::string_view want) {
  // Compares without building the joined name. A null prefix compares the local part alone, which
  // also finds names stored whole with their colon, such as an attribute "p:a" whose prefix was
  // unbound when it was set.
  const std::string_view l = View(local);
  if (!prefix) return want == l;
  const std::string_view p = View(prefix);
  // For prefix "p" and local "id" the wanted text must be 1 + 1 + 2 = 4 bytes long. The length
  // test runs first, so the index of the colon is in range.
  return want.size() == p.size() + 1 + l.size() && want.substr(0, p.size()) == p && want[p.size()] == ':' &&
         want.substr(p.size() + 1) == l;
}

std::string QName(const xmlChar* prefix, const xmlChar* local) {
  std::string s;
  if (prefix) {
    s = C(prefix);
    s += ':';
  }
  s += View(local);
  return s;
}

// A declaration's name is "xmlns:p" for prefix "p" and plain "xmlns" for the default namespace,
// which libxml2 stores with a null prefix.
bool NsDeclNameIs(const xmlNs* ns, std::string_view want) {
  return QNameIs(ns->prefix ? X("xmlns") : nullptr, ns->prefix ? ns->prefix : X("xmlns"), want);
}

// Whether a file written in this encoding reads back: libxml2 knows it, and it writes the
// ASCII range as ASCII (so the declaration can be found) or is a UTF-16 form, which readers
// detect by its first bytes. UTF-7 and EBCDIC forms, for instance, fail.
bool SavableEncoding(const std::string& encoding) {
  // The handler may hold converter state of its own, so both paths below end at
  // xmlCharEncCloseFunc.
  xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(encoding.c_str());
  if (!h) return false;
  bool ok = false;
  // The byte comparison below can't accept UTF-16, which writes two bytes for an ASCII character,
  // so these names are let through by name.
  if (xmlStrcasecmp(X(encoding.c_str()), X("UTF-16")) == 0 || xmlStrcasecmp(X(encoding.c_str()), X("UTF-16LE")) == 0 ||
      xmlStrcasecmp(X(encoding.c_str()), X("UTF-16BE")) == 0) {
    ok = true;
  } else {
    // Holds the kinds of characters that a declaration and markup consist of. An encoding passes
    // when converting this text gives back exactly the same bytes.
    static const char kProbe[] = "<?xml version=\"1.0\"?>\n<a b='c'>&#38;+-~</a>\t\r";
    xmlBufferPtr in = xmlBufferCreate();
    xmlBufferPtr out = xmlBufferCreate();
    if (in && out && xmlBufferCat(in, X(kProbe)) == 0 && xmlCharEncOutFunc(h, out, in) >= 0)
      ok = View(xmlBufferContent(out)) == kProbe;
    if (in) xmlBufferFree(in);
    if (out) xmlBufferFree(out);
  }
  xmlCharEncCloseFunc(h);
  return ok;
}

// The XML declaration is kept in the tree as an ordinary processing instruction named "xml". The
// name match is case-sensitive.
bool IsDeclaration(const xmlNode* n) {
  return n && n->type == XML_PI_NODE && xmlStrEqual(n->name, X("xml"));
}

// The pseudo-attributes of an XML declaration's data: version first, then optionally
// encoding and standalone, in that order.
struct Declaration {
  std::string version, encoding, standalone;
};

// Walks the data once with a shared position i. It succeeds only when everything was consumed, so
// version="1.0" standalone="yes" encoding="UTF-8" fails: encoding is not looked for after
// standalone and stays as a remainder.
bool ParseDeclaration(std::string_view d, Declaration* out) {
  size_t i = 0;
  auto skipSpace = [&] {
    const size_t start = i;
    while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
    return i > start;
  };
  // Reads name = "value" with either kind of quote. On a mismatch it puts i back where it was, so
  // that the next optional name can be tried at the same place.
  auto pseudo = [&](std::string_view name, std::string* value) {
    const size_t save = i;
    if (d.substr(i, name.size()) != name) return false;
    i += name.size();
    skipSpace();
    // The comma expression restores the position and returns false.
    if (i >= d.size() || d[i] != '=') return i = save, false;
    ++i;
    skipSpace();
    if (i >= d.size() || (d[i] != '"' && d[i] != '\'')) return i = save, false;
    const char q = d[i++];
    const size_t end = d.find(q, i);
    if (end == std::string_view::npos) return i = save, false;
    *value = std::string(d.substr(i, end - i));
    i = end + 1;
    return true;
  };
  skipSpace();
  if (!pseudo("version", &out->version)) return false;
  // Accepts "1." followed by at least one digit: "1.0" and "1.1" pass, "1." is too short and "2.0"
  // has the wrong start.
  if (out->version.size() < 3 || out->version.compare(0, 2, "1.") != 0 ||
      out->version.find_first_not_of("0123456789", 2) != std::string::npos)
    return false;
  // White space is required between two pseudo-attributes. Without it nothing more is tried, and
  // the length test at the end refuses whatever follows the version.
  bool space = skipSpace();
  if (space && pseudo("encoding", &out->encoding)) {
    const std::string& e = out->encoding;
    // An encoding name starts with a letter and continues with letters, digits, dot, underscore or
    // hyphen, which also keeps quotes and blanks out.
    if (e.empty() || !((e[0] >= 'A' && e[0] <= 'Z') || (e[0] >= 'a' && e[0] <= 'z')) ||
        e.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos)
      return false;
    // Replaced here because standalone needs white space of its own after the encoding. When there
    // is no encoding, the white space found after the version still counts.
    space = skipSpace();
  }
  if (space && pseudo("standalone", &out->standalone)) {
    if (out->standalone != "yes" && out->standalone != "no") return false;
    skipSpace();
  }
  return i == d.size();
}

// ---- the tree ---------------------------------------------------------------------------

// One libxml2 document with the nodes created for it or removed from it. It lives while its
// document object uses it or any node object points into it, so a reload never pulls a tree
// from under a node that a caller still holds. A removed subtree is freed as soon as no node
// object points into it, checked when it is removed and when its top's object goes; one whose
// inner nodes are let go last waits for the tree.
class Tree {
 public:
  explicit Tree(xmlDocPtr doc) : doc_(doc) {}
  ~Tree() {
    // Orphans go before the document, since freeing a node consults the name dictionary of its
    // document. No orphan contains another: a node leaves the set before it is linked under a
    // parent.
    for (xmlNodePtr n : orphans_) xmlFreeNode(n);
    xmlFreeDoc(doc_);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The count starts at 1 for the document object that creates the tree. Each node object adds one
  // more.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  xmlDocPtr doc() const { return doc_; }
  // xmlDoc starts with the same fields as xmlNode, up to and including doc, so links and type can
  // be read through this pointer. Fields that follow them, such as content, nsDef or properties,
  // must not be.
  xmlNodePtr docNode() const { return reinterpret_cast<xmlNodePtr>(doc_); }

  // A new node or one just unlinked: kept while a node object points into it.
  void AddOrphan(xmlNodePtr n) {
    // A node without any node object can't be reached by a caller again, so it is freed at once
    // and n must not be used afterwards. A DTD is kept until the tree goes.
    if (n->type != XML_DTD_NODE && !HasWrappers(n)) {
      xmlFreeNode(n);
      return;
    }
    orphans_.insert(n);
  }
  // Must be called before an orphan is linked into the tree, or it would be freed twice: once from
  // the set and once with its new parent.
  void Adopt(xmlNodePtr n) { orphans_.erase(n); }
  // Called when the last node object of an unlinked subtree's top goes away.
  void MaybeFreeOrphan(xmlNodePtr n) {
    // The declarations of a removed DTD may still be named by entity references elsewhere.
    if (n->type == XML_DTD_NODE || HasWrappers(n)) return;
    // Frees n only if it was registered as an orphan.
    if (orphans_.erase(n)) xmlFreeNode(n);
  }

 private:
  // Searches top and everything below it for a node object, in document order and without
  // recursion, so that deep nesting costs no stack. Attributes and namespace declarations are
  // checked with their element, as both can have objects of their own.
  static bool HasWrappers(xmlNodePtr top) {
    xmlNodePtr cur = top;
    for (;;) {
      if (cur->_private) return true;
      // Only elements are entered. The children pointer of an entity reference leads to the
      // entity's declaration, which is not part of this subtree.
      if (cur->type == XML_ELEMENT_NODE) {
        for (xmlAttrPtr a = cur->properties; a; a = a->next)
          if (a->_private) return true;
        for (xmlNsPtr ns = cur->nsDef; ns; ns = ns->next)
          if (ns->_private) return true;
        if (cur->children) {
          cur = cur->children;
          continue;
        }
      }
      while (cur != top && !cur->next) cur = cur->parent;
      // Climbing has come back to top, so no sibling of top is visited.
      if (cur == top) return false;
      cur = cur->next;
    }
  }

  std::atomic<uint32_t> refs_{1};
  xmlDocPtr doc_;
  std::unordered_set<xmlNodePtr> orphans_;
};

// Links n (unlinked) into parent before ref (null: at the end). libxml2's own insertion merges
// adjacent texts and frees nodes, which node objects must never see.
void Link(xmlNodePtr parent, xmlNodePtr n, xmlNodePtr ref) {
  // The doc field is left alone, so n must already belong to the parent's document. Neither does
  // this function look for cycles; callers check before they call.
  n->parent = parent;
  if (ref) {
    // With children a, c and ref c, linking b sets b's neighbours to a and c and then points both
    // of them at b. If ref is the first child, the parent's children pointer is moved instead.
    n->next = ref;
    n->prev = ref->prev;
    if (ref->prev) {
      ref->prev->next = n;
    } else {
      parent->children = n;
    }
    ref->prev = n;
  } else {
    n->next = nullptr;
    n->prev = parent->last;
    if (parent->last) {
      parent->last->next = n;
    } else {
      parent->children = n;
    }
    parent->last = n;
  }
}

// Whether the node's children are shown as children: entity references and DTDs hold
// declarations, attributes' texts are their value.
bool ShowsChildren(const xmlNode* n) {
  return n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE;
}

// The search begins at n itself and follows its siblings. To find the next element after c, pass
// c->next, or c would be found again.
xmlNodePtr FirstElement(xmlNodePtr n) {
  for (; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

std::string AttrValue(xmlAttrPtr a) {
  xmlNodePtr c = a->children;
  if (!c) return std::string();
  // The usual case of a single text node needs no allocation by libxml2.
  if (!c->next && c->type == XML_TEXT_NODE) return std::string(View(c->content));
  // The value is a list of text and entity reference nodes here. The last argument asks for the
  // references to be replaced by their text.
  XmlString s(xmlNodeListGetString(a->doc, c, 1));
  if (!s.p) throw std::bad_alloc();
  return std::string(C(s.p));
}

// ---- objects ----------------------------------------------------------------------------

class DocumentImpl;
// The node object that callers hold, for elements, attributes, texts and the other node kinds
// alike. It implements the element interface for all of them, and methods that need an element
// test the type when called. A namespace declaration has no xmlNode in libxml2, so its object
// keeps the declaring element in node_ and the declaration in ns_. Methods therefore have to test
// ns_ before they trust node_.
class NodeImpl;

// Where a node operation works: the document object, the tree and the libxml2 node.
struct At {
  DocumentImpl* owner;
  Tree* tree;
  xmlNodePtr node;
};

// DocumentImpl is still incomplete at this point, so NodeImpl reaches its reference count through
// these two functions.
void AddRefDocument(DocumentImpl* d);
void ReleaseDocument(DocumentImpl* d);

class NodeImpl final : public IXMLDOMElement {
 public:
  // The one node object of n, with a reference for the caller.
  static NodeImpl* Wrap(DocumentImpl* owner, Tree* tree, xmlNodePtr n) {
    // _private is a plain pointer without a reference; Destroy clears it. Because of it, asking
    // twice for the same node gives the same object, and callers can compare pointers.
    if (n->_private) {
      auto* w = static_cast<NodeImpl*>(n->_private);
      w->AddRef();
      return w;
    }
    auto* w = new NodeImpl(owner, tree, n, nullptr);
    n->_private = w;
    return w;
  }
  // A namespace declaration of element e, shown as an attribute.
  static NodeImpl* WrapNs(DocumentImpl* owner, Tree* tree, xmlNodePtr e, xmlNsPtr ns) {
    // The object is cached in the declaration's own _private field, as the element's field may
    // already hold the element's object.
    if (ns->_private) {
      auto* w = static_cast<NodeImpl*>(ns->_private);
      w->AddRef();
      return w;
    }
    auto* w = new NodeImpl(owner, tree, e, ns);
    ns->_private = w;
    return w;
  }

  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // acq_rel makes the thread that drops the last reference see what other threads did before they
  // dropped theirs.
  uint32_t Release() override {
    const uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) Destroy();
    return n;
  }

  At at() { return At{owner_, tree_, node_}; }
  Tree* tree() const { return tree_; }
  xmlNodePtr node() const { return node_; }
  bool isNsDecl() const { return ns_ != nullptr; }
  // Tests ns_ first: for a namespace declaration node_ is an element, and its type would give the
  // wrong answer.
  bool isAttribute() const { return ns_ || node_->type == XML_ATTRIBUTE_NODE; }

  HRESULT get_nodeType(DOMNodeType* type) override;
  HRESULT get_nodeName(BSTR* name) override;
  HRESULT get_nodeValue(BSTR* value) override;
  HRESULT get_text(BSTR* text) override;
  HRESULT put_text(const char16_t* text) override;
  HRESULT get_firstChild(IXMLDOMNode** child) override;
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override;
  HRESULT get_firstElementChild(IXMLDOMNode** child) override;
  HRESULT get_nextElementSibling(IXMLDOMNode** sibling) override;
  HRESULT get_childElementCount(int32_t* count) override;
  HRESULT get_childNodes(IXMLDOMNodeList** list) override;
  HRESULT get_attributes(IXMLDOMNamedNodeMap** map) override;
  HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override;
  HRESULT insertBefore(IXMLDOMNode* newChild, IXMLDOMNode* refChild, IXMLDOMNode** outNewChild) override;
  HRESULT removeChild(IXMLDOMNode* child, IXMLDOMNode** outOldChild) override;
  HRESULT QueryElement(IXMLDOMElement** element) override;
  HRESULT getAttribute(const char16_t* name, BSTR* value) override;
  HRESULT setAttribute(const char16_t* name, const char16_t* value) override;

 private:
  // Takes a reference on both the document and the tree. They are separate because after a reload
  // the document owns another tree than the one this node lives in.
  NodeImpl(DocumentImpl* owner, Tree* tree, xmlNodePtr n, xmlNsPtr ns) : owner_(owner), tree_(tree), node_(n), ns_(ns) {
    AddRefDocument(owner_);
    tree_->AddRef();
  }
  ~NodeImpl() = default;

  // The order matters. The back pointer is cleared first, or the orphan check would find this very
  // object. The members are copied before the object is deleted. The tree is released after that,
  // since its release may free the node, and the document last.
  void Destroy() {
    Tree* tree = tree_;
    DocumentImpl* owner = owner_;
    if (ns_) {
      ns_->_private = nullptr;
    } else {
      node_->_private = nullptr;
      // A node without a parent is the top of an unlinked subtree, which may now have no users
      // left. A linked node stays in its tree.
      if (!node_->parent && node_->type != XML_DOCUMENT_NODE) tree->MaybeFreeOrphan(node_);
    }
    delete this;
    tree->Release();
    ReleaseDocument(owner);
  }

  std::atomic<uint32_t> refs_{1};
  DocumentImpl* owner_;
  Tree* tree_;
  xmlNodePtr node_;  // for a namespace declaration: its element
  xmlNsPtr ns_;
};

// ---- node operations shared by nodes and the document ------------------------------------

HRESULT WrapOut(const At& at, xmlNodePtr n, IXMLDOMNode** out) {
  if (!n) {
    *out = nullptr;
    return S_FALSE;
  }
  *out = NodeImpl::Wrap(at.owner, at.tree, n);
  return S_OK;
}

HRESULT FirstChild(const At& at, IXMLDOMNode** out) {
  if (!out) return E_POINTER;
  // Attributes and entity references do have libxml2 children, but these are not shown and count
  // as none.
  return WrapOut(at, ShowsChildren(at.node) ? at.node->children : nullptr, out);
}

HRESULT FirstElementChild(const At& at, IXMLDOMNode** out) {
  if (!out) return E_POINTER;
  return WrapOut(at, ShowsChildren(at.node) ? FirstElement(at.node->children) : nullptr, out);
}

HRESULT ChildElementCount(const At& at, int32_t* count) {
  if (!count) return E_POINTER;
  int32_t n = 0;
  if (ShowsChildren(at.node))
    for (xmlNodePtr c = FirstElement(at.node->children); c; c = FirstElement(c->next)) ++n;
  *count = n;
  return S_OK;
}

HRESULT GetText(xmlNodePtr n, BSTR* out) {
  if (!out) return E_POINTER;
  // xmlNodeGetContent returns a new string with the text of the whole subtree, freed by XmlString.
  // A null result becomes an empty string.
  XmlString s(xmlNodeGetContent(n));
  return OutString(View(s.p), out);
}

// Gives null for a null pointer, for an object of another implementation and for a document
// object, which is not a NodeImpl. Callers turn that into E_INVALIDARG.
NodeImpl* OurNode(IXMLDOMNode* n) { return n ? dynamic_cast<NodeImpl*>(n) : nullptr; }

// Moves child into at.node before ref (null: at the end), checking that the result is a
// document that can be written and read back.
HRESULT Insert(const At& at, IXMLDOMNode* newChild, IXMLDOMNode* refChild, IXMLDOMNode** outNewChild) {
  // All checks run before the first change, so a refused call leaves the tree as it was.
  NodeImpl* c = OurNode(newChild);
  // Attributes have to be refused before the node is used: for a namespace declaration node() is
  // the element that declares it, which would be moved by mistake. The tree test refuses nodes of
  // another document and nodes from before a reload.
  if (!c || c->isAttribute() || c->tree() != at.tree) return E_INVALIDARG;
  xmlNodePtr parent = at.node;
  xmlNodePtr n = c->node();
  switch (n->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_ENTITY_REF_NODE:
    case XML_PI_NODE:
    case XML_COMMENT_NODE:
      break;
    default:
      return E_INVALIDARG;
  }
  if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE) return E_FAIL;
  xmlNodePtr ref = nullptr;
  if (refChild) {
    NodeImpl* r = OurNode(refChild);
    // The reference node has to be a direct child of this parent, or Link would join the lists of
    // two parents.
    if (!r || r->isAttribute() || r->tree() != at.tree || r->node()->parent != parent) return E_INVALIDARG;
    ref = r->node();
  }
  // Without this step n would be unlinked and then linked in front of itself.
  if (ref == n) ref = n->next;  // before itself: it stays where it is
  // Includes the parent itself, so appending a node to itself or to one of its descendants is
  // refused. Otherwise the subtree would become a cycle cut off from the document.
  for (xmlNodePtr p = parent; p; p = p->parent)
    if (p == n) return E_FAIL;  // below itself
  if (parent->type == XML_DOCUMENT_NODE) {
    // Character data is not allowed outside the root element.
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE || n->type == XML_ENTITY_REF_NODE) return E_FAIL;
    if (n->type == XML_ELEMENT_NODE) {
      // A document has one root element. n itself is not counted, so the root can be moved among
      // the comments and instructions around it.
      for (xmlNodePtr s = parent->children; s; s = s->next)
        if (s->type == XML_ELEMENT_NODE && s != n) return E_FAIL;
    }
    // The first child as it will be once n has been taken out, which lets a declaration that is
    // already in front be inserted there again.
    xmlNodePtr first = parent->children == n ? n->next : parent->children;
    if (IsDeclaration(n)) {
      // A declaration has to come first. With a single child a, only ref == a passes; appending
      // gives ref null and fails. In an empty document both are null, so appending works.
      if (ref != first) return E_FAIL;
      for (xmlNodePtr s = parent->children; s; s = s->next)
        if (s != n && IsDeclaration(s)) return E_FAIL;
    } else if (ref && ref == first && IsDeclaration(first)) {
      return E_FAIL;
    }
  } else if (IsDeclaration(n)) {
    return E_FAIL;
  }
  // A node with a parent is moved out of its old place. One without is an orphan and has to leave
  // the orphan set before it is linked.
  if (n->parent) {
    xmlUnlinkNode(n);
  } else {
    at.tree->Adopt(n);
  }
  Link(parent, n, ref);
  // The result is the same object the caller passed in, with one more reference that the caller
  // has to release.
  if (outNewChild) {
    c->AddRef();
    *outNewChild = c;
  }
  return S_OK;
}

HRESULT Remove(const At& at, IXMLDOMNode* child, IXMLDOMNode** outOldChild) {
  NodeImpl* c = OurNode(child);
  // The parent test refuses deeper descendants and nodes that are already unlinked. As in Insert,
  // attributes are refused before node() is trusted.
  if (!c || c->isAttribute() || c->tree() != at.tree || c->node()->parent != at.node) return E_INVALIDARG;
  xmlNodePtr n = c->node();
  xmlUnlinkNode(n);
  at.tree->AddOrphan(n);  // kept: c points into it
  if (outOldChild) {
    c->AddRef();
    *outOldChild = c;
  }
  return S_OK;
}

// ---- node list and attribute map -------------------------------------------------------

// Holds the node whose children it lists; the document's list follows its reloads.
class NodeListImpl final : public IXMLDOMNodeList {
 public:
  // resolve turns the holder into its current position at each call. It is a function because the
  // holder may be a node or a document, and only the creator knows which class to cast to.
  NodeListImpl(IXMLDOMNode* holder, At (*resolve)(IXMLDOMNode*)) : holder_(holder), resolve_(resolve) {
    holder_->AddRef();
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
      // The reference taken in the constructor keeps the holder, and with it the tree, alive as
      // long as the list.
      holder_->Release();
      delete this;
    }
    return n;
  }
  HRESULT get_length(int32_t* length) override {
    if (!length) return E_POINTER;
    // Nothing is cached: the list is live, and each call counts again after insertions and
    // removals.
    const At at = resolve_(holder_);
    int32_t n = 0;
    if (ShowsChildren(at.node))
      for (xmlNodePtr c = at.node->children; c; c = c->next) ++n;
    *length = n;
    return S_OK;
  }
  HRESULT get_item(int32_t index, IXMLDOMNode** item) override {
    return zplat::GuardExport("xmldom get_item", E_OUTOFMEMORY, [&] {
      if (!item) return E_POINTER;
      const At at = resolve_(holder_);
      xmlNodePtr c = ShowsChildren(at.node) && index >= 0 ? at.node->children : nullptr;
      // Walks from the first child, so item i costs i steps and an index loop over a long list is
      // quadratic; following get_nextSibling is cheaper. An index past the end, or a negative one,
      // ends with null and S_FALSE.
      for (int32_t i = 0; c && i < index; ++i) c = c->next;
      return WrapOut(at, c, item);
    });
  }

 private:
  ~NodeListImpl() = default;
  std::atomic<uint32_t> refs_{1};
  IXMLDOMNode* holder_;
  At (*resolve_)(IXMLDOMNode*);
};

// The cast holds because only NodeImpl::get_childNodes passes this function, together with itself
// as the holder.
At ResolveNode(IXMLDOMNode* n) { return static_cast<NodeImpl*>(n)->at(); }

// A live view of an element's attributes. libxml2 keeps namespace declarations and attributes in
// two lists, which are shown here as one, declarations first. get_attributes creates it for
// elements only, so the element fields can be read without a type test.
class AttributeMapImpl final : public IXMLDOMNamedNodeMap {
 public:
  explicit AttributeMapImpl(NodeImpl* element) : element_(element) { element_->AddRef(); }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
      element_->Release();
      delete this;
    }
    return n;
  }
  HRESULT get_length(int32_t* length) override {
    if (!length) return E_POINTER;
    xmlNodePtr e = element_->node();
    int32_t n = 0;
    // Counts the same two lists that get_item walks, so indexes from 0 to length - 1 are the ones
    // that give an item.
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next) ++n;
    for (xmlAttrPtr a = e->properties; a; a = a->next) ++n;
    *length = n;
    return S_OK;
  }
  HRESULT get_item(int32_t index, IXMLDOMNode** item) override {
    return zplat::GuardExport("xmldom get_item", E_OUTOFMEMORY, [&] {
      if (!item) return E_POINTER;
      *item = nullptr;
      if (index < 0) return S_FALSE;
      const At at = element_->at();
      // The index runs on across both lists. For <a xmlns:p="u" x="1"> item 0 is xmlns:p and item
      // 1 is x, whatever their order in the source.
      int32_t i = 0;
      for (xmlNsPtr ns = at.node->nsDef; ns; ns = ns->next, ++i)
        if (i == index) return *item = NodeImpl::WrapNs(at.owner, at.tree, at.node, ns), S_OK;
      for (xmlAttrPtr a = at.node->properties; a; a = a->next, ++i)
        if (i == index) return *item = NodeImpl::Wrap(at.owner, at.tree, reinterpret_cast<xmlNodePtr>(a)), S_OK;
      return S_FALSE;
    });
  }
  HRESULT getNamedItem(const char16_t* name, IXMLDOMNode** item) override {
    return zplat::GuardExport("xmldom getNamedItem", E_OUTOFMEMORY, [&] {
      if (!item) return E_POINTER;
      *item = nullptr;
      if (!name) return E_INVALIDARG;
      const std::string want = Utf16ToUtf8(U16View(name));
      if (!IsXmlText(U16View(name))) return S_FALSE;  // a broken text names nothing
      const At at = element_->at();
      // Declarations are searched before attributes, as in getAttribute, so both methods find the
      // same one for a given name.
      for (xmlNsPtr ns = at.node->nsDef; ns; ns = ns->next)
        if (NsDeclNameIs(ns, want)) return *item = NodeImpl::WrapNs(at.owner, at.tree, at.node, ns), S_OK;
      for (xmlAttrPtr a = at.node->properties; a; a = a->next)
        if (QNameIs(a->ns ? a->ns->prefix : nullptr, a->name, want))
          return *item = NodeImpl::Wrap(at.owner, at.tree, reinterpret_cast<xmlNodePtr>(a)), S_OK;
      return S_FALSE;
    });
  }

 private:
  ~AttributeMapImpl() = default;
  std::atomic<uint32_t> refs_{1};
  NodeImpl* element_;
};

// ---- parse error ------------------------------------------------------------------------

struct ErrorInfo {
  int32_t code = 0;
  std::string reason, url;
  int32_t line = 0, linepos = 0;
};

// Holds a copy of the error at the time it was asked for, so a later load does not change an
// object the caller still has.
class ParseErrorImpl final : public IXMLDOMParseError {
 public:
  explicit ParseErrorImpl(const ErrorInfo& e) : e_(e) {}
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_errorCode(int32_t* code) override { return code ? (*code = e_.code, S_OK) : E_POINTER; }
  HRESULT get_url(BSTR* url) override {
    return zplat::GuardExport("xmldom get_url", E_OUTOFMEMORY, [&] {
      return url ? OutString(e_.url, url) : E_POINTER;
    });
  }
  HRESULT get_reason(BSTR* reason) override {
    return zplat::GuardExport("xmldom get_reason", E_OUTOFMEMORY, [&] {
      return reason ? OutString(e_.reason, reason) : E_POINTER;
    });
  }
  HRESULT get_line(int32_t* line) override { return line ? (*line = e_.line, S_OK) : E_POINTER; }
  HRESULT get_linepos(int32_t* pos) override { return pos ? (*pos = e_.linepos, S_OK) : E_POINTER; }

 private:
  ~ParseErrorImpl() = default;
  std::atomic<uint32_t> refs_{1};
  ErrorInfo e_;
};

// ---- parsing ----------------------------------------------------------------------------

// Keeps the first error of a parse (warnings do not count).
struct Capture {
  bool have = false;
  ErrorInfo info;
};

// libxml2 passes the parser context as user data, and Parse has stored its Capture in that
// context's _private. Later errors are often only consequences of the first, so they are ignored.
void OnParseError(void* userData, xmlErrorPtr e) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
  auto* cap = ctxt ? static_cast<Capture*>(ctxt->_private) : nullptr;
  if (!cap || cap->have || !e || e->level < XML_ERR_ERROR) return;
  // Guarded because an exception must not unwind through libxml2's C code, which is the caller
  // here.
  zplat::GuardExport("xmldom parse error", [&] {
    // The low 16 bits carry libxml2's own code: error 76, mismatched tags, becomes
    // XML_PARSE_ERROR_BASE | 0x4C.
    cap->info.code = static_cast<int32_t>(XML_PARSE_ERROR_BASE | (static_cast<uint32_t>(e->code) & 0xFFFFu));
    std::string reason = e->message ? e->message : "The document could not be parsed.";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) reason.pop_back();
    cap->info.reason = std::move(reason);
    cap->info.line = e->line;
    // For parser errors libxml2 puts the column into int2.
    cap->info.linepos = e->int2;
    // Set last, so that a record left half filled by an exception does not count and Parse
    // supplies its general error instead.
    cap->have = true;
  });
}

// External entities and external DTD subsets are never fetched, whatever the options say.
xmlParserInputPtr NoEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void NoExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// Frees the context but not the parsed document, which outlives it. p is null when memory ran out;
// Parse tests that.
struct ParserCtxt {
  xmlParserCtxtPtr p = xmlNewParserCtxt();
  ~ParserCtxt() {
    if (p) xmlFreeParserCtxt(p);
  }
};

struct ParseResult {
  xmlDocPtr doc = nullptr;  // null when it failed
  ErrorInfo error;
};

// NOBLANKS makes the parser drop text nodes it takes for mere indentation. Entity substitution is
// not requested, so references stay in the tree as nodes of their own.
int ParseOptions(bool preserveWhiteSpace) {
  return XML_PARSE_NONET | (preserveWhiteSpace ? 0 : XML_PARSE_NOBLANKS);
}

// Runs read, which calls one of libxml2's xmlCtxtRead functions on the prepared context, and
// returns either a document that the caller then owns or an error. The handlers have to be
// installed before read runs, and cap has to outlive it, since the context points to it.
template <typename Read>
ParseResult Parse(Read&& read) {
  ParseResult r;
  ParserCtxt ctxt;
  if (!ctxt.p) throw std::bad_alloc();
  Capture cap;
  ctxt.p->_private = &cap;
  ctxt.p->sax->serror = OnParseError;
  ctxt.p->sax->resolveEntity = NoEntity;
  ctxt.p->sax->externalSubset = NoExternalSubset;
  xmlDocPtr doc = read(ctxt.p);
  // Namespace errors, such as a prefix that nothing declares, leave wellFormed set and still
  // produce a document, so nsWellFormed is tested as well.
  const bool ok = doc && ctxt.p->wellFormed && ctxt.p->nsWellFormed;
  if (!ok) {
    if (doc) xmlFreeDoc(doc);
    r.error = cap.info;
    // The parser can fail without reporting an error that was captured, for instance when memory
    // runs out. The code must not stay 0 then, as that means success.
    if (!cap.have) {
      r.error.code = static_cast<int32_t>(XML_PARSE_ERROR_BASE | XML_ERR_INTERNAL_ERROR);
      r.error.reason = "The document could not be parsed.";
    }
    return r;
  }
  r.doc = doc;
  return r;
}

// Puts the declaration in front as a processing instruction named "xml".
void AddDeclaration(xmlDocPtr doc, const std::string& data) {
  xmlNodePtr pi = xmlNewDocPI(doc, X("xml"), X(data.c_str()));
  if (!pi) throw std::bad_alloc();
  // With no children yet, ref is null and the instruction becomes the only child.
  Link(reinterpret_cast<xmlNodePtr>(doc), pi, doc->children);
}

// libxml2 keeps a file's declaration as document fields.
std::string DeclarationFromFields(xmlDocPtr doc) {
  // Builds for example version="1.0" encoding="UTF-8" standalone="yes", in the order that
  // ParseDeclaration expects.
  std::string d = "version=\"";
  d += doc->version ? C(doc->version) : "1.0";
  d += '"';
  if (doc->encoding) {
    d += " encoding=\"";
    d += C(doc->encoding);
    d += '"';
  }
  // libxml2 stores 1 for yes, 0 for no and negative values when standalone was not given.
  if (doc->standalone >= 0) d += doc->standalone ? " standalone=\"yes\"" : " standalone=\"no\"";
  return d;
}

ParseResult ParseFile(const std::string& path, bool preserveWhiteSpace) {
  ParseResult r;
  std::string data, why;
  // Read whole: libxml2's chunked reading mistakes a long name of multi-byte characters that
  // crosses a chunk boundary for broken UTF-8.
  const HRESULT read = ReadWholeFile(path, static_cast<size_t>(INT32_MAX), &data, &why);
  if (FAILED(read)) {
    // A file that can't be read is reported like a parse error, with the file's HRESULT as its
    // code and line and column 0.
    r.error.code = read;
    r.error.reason = why;
    return r;
  }
  r = Parse([&](xmlParserCtxtPtr c) {
    // The encoding is null, so it is detected from the first bytes or the declaration.
    return xmlCtxtReadMemory(c, data.data(), static_cast<int>(data.size()), path.c_str(), nullptr,
                             ParseOptions(preserveWhiteSpace));
  });
  // A standalone value of -1 means that the file had no declaration; a declaration without
  // standalone gives -2. So only files that had one get the instruction.
  if (r.doc && r.doc->standalone != -1) AddDeclaration(r.doc, DeclarationFromFields(r.doc));
  return r;
}

ParseResult ParseText(std::u16string_view text, bool preserveWhiteSpace) {
  // Drops a byte order mark. The code below also relies on this, as it expects "<?xml" at offset
  // 0.
  if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);
  const std::string utf8 = Utf16ToUtf8(text);
  ParseResult r;
  // Checked on the UTF-8 form, which can have up to three times as many bytes as the text has
  // units.
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) {
    r.error.code = static_cast<int32_t>(XML_PARSE_ERROR_BASE | XML_ERR_INTERNAL_ERROR);
    r.error.reason = "The text is too large.";
    return r;
  }
  // The text is already Unicode: an encoding that its declaration names does not apply.
  r = Parse([&](xmlParserCtxtPtr c) {
    return xmlCtxtReadMemory(c, utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                             ParseOptions(preserveWhiteSpace) | XML_PARSE_IGNORE_ENC);
  });
  if (r.doc && r.doc->standalone != -1) {
    // A declaration is well-formed here and starts the text: keep its data as written.
    const size_t end = utf8.find("?>");
    // Skips the 5 characters of "<?xml". In <?xml version="1.0"?> the end is found at 19, so 14
    // characters are taken, and trimming the leading blank leaves version="1.0".
    std::string_view d = std::string_view(utf8).substr(5, end - 5);
    while (!d.empty() && (d.front() == ' ' || d.front() == '\t' || d.front() == '\r' || d.front() == '\n')) d.remove_prefix(1);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t' || d.back() == '\r' || d.back() == '\n')) d.remove_suffix(1);
    AddDeclaration(r.doc, std::string(d));
  }
  return r;
}

// Output callback for xmlSaveToIO: returns the number of bytes taken, or -1 to report a failure to
// libxml2.
int WriteToString(void* ctx, const char* buf, int len) {
  return zplat::GuardExport("xmldom WriteToString", -1, [&] {
    static_cast<std::string*>(ctx)->append(buf, static_cast<size_t>(len));
    return len;
  });
}

// ---- the document -----------------------------------------------------------------------

class DocumentImpl final : public IXMLDOMDocument {
 public:
  DocumentImpl() {
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    if (!doc) throw std::bad_alloc();
    // Until the Tree exists nothing else owns doc, so it is freed here if the allocation throws.
    try {
      tree_ = new Tree(doc);
    } catch (...) {
      xmlFreeDoc(doc);
      throw;
    }
  }

  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
      // Node objects keep the document alive, so none are left here and this is normally the last
      // reference to the tree.
      tree_->Release();
      delete this;
    }
    return n;
  }

  // Made anew for each call, because load and loadXML replace tree_. The result must not be kept
  // across them.
  At at() { return At{this, tree_, tree_->docNode()}; }

  HRESULT get_nodeType(DOMNodeType* type) override { return type ? (*type = NODE_DOCUMENT, S_OK) : E_POINTER; }
  HRESULT get_nodeName(BSTR* name) override {
    return zplat::GuardExport("xmldom get_nodeName", E_OUTOFMEMORY, [&] {
      return name ? OutString("#document", name) : E_POINTER;
    });
  }
  HRESULT get_nodeValue(BSTR* value) override { return value ? (*value = nullptr, S_FALSE) : E_POINTER; }
  HRESULT get_text(BSTR* text) override {
    return zplat::GuardExport("xmldom get_text", E_OUTOFMEMORY, [&] {
      return GetText(tree_->docNode(), text);
    });
  }
  HRESULT put_text(const char16_t*) override { return E_FAIL; }
  HRESULT get_firstChild(IXMLDOMNode** child) override {
    return zplat::GuardExport("xmldom get_firstChild", E_OUTOFMEMORY, [&] {
      return FirstChild(at(), child);
    });
  }
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override { return sibling ? (*sibling = nullptr, S_FALSE) : E_POINTER; }
  HRESULT get_firstElementChild(IXMLDOMNode** child) override {
    return zplat::GuardExport("xmldom get_firstElementChild", E_OUTOFMEMORY, [&] {
      return FirstElementChild(at(), child);
    });
  }
  HRESULT get_nextElementSibling(IXMLDOMNode** sibling) override {
    return sibling ? (*sibling = nullptr, S_FALSE) : E_POINTER;
  }
  HRESULT get_childElementCount(int32_t* count) override { return ChildElementCount(at(), count); }
  HRESULT get_childNodes(IXMLDOMNodeList** list) override {
    return zplat::GuardExport("xmldom get_childNodes", E_OUTOFMEMORY, [&] {
      if (!list) return E_POINTER;
      *list = new NodeListImpl(this, [](IXMLDOMNode* d) { return static_cast<DocumentImpl*>(d)->at(); });
      return S_OK;
    });
  }
  HRESULT get_attributes(IXMLDOMNamedNodeMap** map) override { return map ? (*map = nullptr, S_FALSE) : E_POINTER; }
  HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override {
    return zplat::GuardExport("xmldom appendChild", E_OUTOFMEMORY, [&] {
      return Insert(at(), newChild, nullptr, outNewChild);
    });
  }
  HRESULT insertBefore(IXMLDOMNode* newChild, IXMLDOMNode* refChild, IXMLDOMNode** outNewChild) override {
    return zplat::GuardExport("xmldom insertBefore", E_OUTOFMEMORY, [&] {
      return Insert(at(), newChild, refChild, outNewChild);
    });
  }
  HRESULT removeChild(IXMLDOMNode* child, IXMLDOMNode** outOldChild) override {
    return zplat::GuardExport("xmldom removeChild", E_OUTOFMEMORY, [&] {
      return Remove(at(), child, outOldChild);
    });
  }
  HRESULT QueryElement(IXMLDOMElement** element) override {
    return element ? (*element = nullptr, E_NOINTERFACE) : E_POINTER;
  }

  // Loading here is synchronous, does not validate and fetches nothing external, so these three
  // settings accept false and refuse true.
  HRESULT put_async(VARIANT_BOOL v) override { return v ? E_NOTIMPL : S_OK; }
  HRESULT put_validateOnParse(VARIANT_BOOL v) override { return v ? E_NOTIMPL : S_OK; }
  HRESULT put_resolveExternals(VARIANT_BOOL v) override { return v ? E_NOTIMPL : S_OK; }
  HRESULT put_preserveWhiteSpace(VARIANT_BOOL v) override {
    // Read when the next load or loadXML parses; the current tree is not affected.
    preserveWhiteSpace_ = v != VARIANT_FALSE;
    return S_OK;
  }

  HRESULT load(const char16_t* path, VARIANT_BOOL* ok) override {
    return zplat::GuardExport("xmldom load", E_OUTOFMEMORY, [&] {
      if (!path || !ok) return E_POINTER;
      const std::string p = Utf16ToUtf8(U16View(path));
      ParseResult r = ParseFile(p, preserveWhiteSpace_);
      // Set for failures too, so the parse error can name the file. Replace clears it again on
      // success.
      r.error.url = p;
      // A file that is missing or malformed gives S_FALSE with *ok false, not a failing HRESULT;
      // the details are in get_parseError.
      return Replace(std::move(r), ok);
    });
  }
  HRESULT loadXML(const char16_t* text, VARIANT_BOOL* ok) override {
    return zplat::GuardExport("xmldom loadXML", E_OUTOFMEMORY, [&] {
      if (!text || !ok) return E_POINTER;
      return Replace(ParseText(U16View(text), preserveWhiteSpace_), ok);
    });
  }
  HRESULT get_parseError(IXMLDOMParseError** error) override {
    return zplat::GuardExport("xmldom get_parseError", E_OUTOFMEMORY, [&] {
      if (!error) return E_POINTER;
      *error = new ParseErrorImpl(error_);
      return S_OK;
    });
  }
  HRESULT get_documentElement(IXMLDOMElement** element) override {
    return zplat::GuardExport("xmldom get_documentElement", E_OUTOFMEMORY, [&] {
      if (!element) return E_POINTER;
      IXMLDOMNode* n = nullptr;
      const HRESULT hr = FirstElementChild(at(), &n);
      *element = static_cast<NodeImpl*>(n);
      return hr;
    });
  }
  HRESULT putref_documentElement(IXMLDOMElement* element) override {
    return zplat::GuardExport("xmldom putref_documentElement", E_OUTOFMEMORY, [&] {
      NodeImpl* e = OurNode(element);
      // Null is refused here too, so this method can't be used to remove the root.
      if (!e || e->tree() != tree_ || e->node()->type != XML_ELEMENT_NODE) return E_INVALIDARG;
      xmlNodePtr doc = tree_->docNode();
      xmlNodePtr old = FirstElement(doc->children);
      if (old == e->node()) return S_OK;
      xmlNodePtr n = e->node();
      // The element may come from anywhere in the tree, even from below the old root. In
      // <a><b/></a>, making b the root takes it out of a first, so it does not leave with a.
      if (n->parent) {
        xmlUnlinkNode(n);
      } else {
        tree_->Adopt(n);
      }
      // Linked in front of the old root before that one is removed, which keeps the position among
      // surrounding comments and instructions. Without an old root the element goes to the end.
      Link(doc, n, old);
      if (old) {
        xmlUnlinkNode(old);
        // Frees the old root at once unless a node object still points into it.
        tree_->AddOrphan(old);
      }
      return S_OK;
    });
  }
  HRESULT createElement(const char16_t* tagName, IXMLDOMElement** element) override {
    return zplat::GuardExport("xmldom createElement", E_OUTOFMEMORY, [&] {
      if (!element) return E_POINTER;
      *element = nullptr;
      std::string name;
      // "xmlns" is reserved for declarations; no element may use it as its name or prefix.
      if (!ToXmlName(tagName, &name) || name == "xmlns" || name.compare(0, 6, "xmlns:") == 0) return E_INVALIDARG;
      // The name is stored whole, "p:a" included, with no namespace attached. Whether the prefix
      // is bound is found out when save parses its output again.
      xmlNodePtr n = xmlNewDocNode(tree_->doc(), nullptr, X(name.c_str()), nullptr);
      return Created(n, element);
    });
  }
  HRESULT createTextNode(const char16_t* data, IXMLDOMNode** node) override {
    return zplat::GuardExport("xmldom createTextNode", E_OUTOFMEMORY, [&] {
      if (!node) return E_POINTER;
      *node = nullptr;
      std::string text;
      // A null pointer counts as an empty text.
      if (!ToXmlUtf8(data ? data : u"", &text)) return E_INVALIDARG;
      return Created(xmlNewDocText(tree_->doc(), X(text.c_str())), node);
    });
  }
  HRESULT createProcessingInstruction(const char16_t* target, const char16_t* data, IXMLDOMNode** node) override {
    return zplat::GuardExport("xmldom createProcessingInstruction", E_OUTOFMEMORY, [&] {
      if (!node) return E_POINTER;
      *node = nullptr;
      std::string t, d;
      if (!target || !*target || !ToXmlUtf8(target, &t) || xmlValidateName(X(t.c_str()), 0) != 0) return E_INVALIDARG;
      // "?>" would end the instruction early when it is written.
      if (!ToXmlUtf8(data ? data : u"", &d) || d.find("?>") != std::string::npos) return E_INVALIDARG;
      // The comparison ignores case because XML reserves the name in all spellings. "XML"
      // therefore gets here and is refused by the exact test below.
      if (xmlStrcasecmp(X(t.c_str()), X("xml")) == 0) {
        // Only the declaration itself may use the reserved name.
        Declaration decl;
        if (t != "xml" || !ParseDeclaration(d, &decl)) return E_INVALIDARG;
        // Refused already at creation, since save could not write a document with this
        // declaration.
        if (!decl.encoding.empty() && !SavableEncoding(decl.encoding)) return E_INVALIDARG;
      }
      return Created(xmlNewDocPI(tree_->doc(), X(t.c_str()), X(d.c_str())), node);
    });
  }
  HRESULT save(const char16_t* path) override {
    return zplat::GuardExport("xmldom save", E_OUTOFMEMORY, [&] {
      if (!path) return E_POINTER;
      std::string encoding = "UTF-8";
      // Insert lets a declaration stand in first place only, so no other child has to be examined.
      xmlNodePtr first = tree_->docNode()->children;
      if (IsDeclaration(first)) {
        Declaration decl;
        if (ParseDeclaration(View(first->content), &decl) && !decl.encoding.empty()) encoding = decl.encoding;
      }
      // A text's declaration may name an encoding that was never used to read it.
      if (!SavableEncoding(encoding)) return E_FAIL;
      std::string out;
      // No declaration of libxml2's own: the document's "xml" instruction is the declaration.
      xmlSaveCtxtPtr sc = xmlSaveToIO(WriteToString, nullptr, &out, encoding.c_str(), XML_SAVE_NO_DECL);
      if (!sc) return E_FAIL;
      const int64_t written = xmlSaveDoc(sc, tree_->doc());
      // Closing flushes what is still buffered, so out is complete only after this call and its
      // result counts as much as that of xmlSaveDoc.
      const int closed = xmlSaveClose(sc);
      if (written < 0 || closed < 0 || out.size() > static_cast<size_t>(INT32_MAX)) return E_FAIL;
      // A file is only written when it reads back: names whose prefix no declaration binds,
      // for instance, are refused here. A document without an element has nothing to check.
      if (FirstElement(tree_->docNode()->children)) {
        ParseResult check = Parse([&](xmlParserCtxtPtr c) {
          // No encoding is given, so the check reads the bytes as a later load would, relying on
          // the declaration or the first bytes.
          return xmlCtxtReadMemory(c, out.data(), static_cast<int>(out.size()), nullptr, nullptr, XML_PARSE_NONET);
        });
        if (!check.doc) return E_FAIL;
        xmlFreeDoc(check.doc);
      }
      // Reached only after serializing and checking succeeded, so a document that is refused
      // leaves the existing file untouched.
      return WriteFileReplacing(Utf16ToUtf8(U16View(path)), out);
    });
  }

 private:
  ~DocumentImpl() = default;

  // Shared end of the create methods: wraps the new node n and registers it as an orphan, which it
  // stays until it is inserted. T is either the node or the element interface; NodeImpl converts
  // to both.
  template <typename T>
  HRESULT Created(xmlNodePtr n, T** out) {
    if (!n) return E_OUTOFMEMORY;
    NodeImpl* w;
    try {
      w = NodeImpl::Wrap(this, tree_, n);
    } catch (...) {
      xmlFreeNode(n);
      throw;
    }
    // Has to follow Wrap, because AddOrphan frees a node that has no node object.
    tree_->AddOrphan(n);
    *out = w;
    return S_OK;
  }

  // Takes ownership of r.doc and installs it. A failed parse installs an empty document, so the
  // old content is gone either way.
  HRESULT Replace(ParseResult r, VARIANT_BOOL* ok) {
    xmlDocPtr doc = r.doc ? r.doc : xmlNewDoc(X("1.0"));
    if (!doc) throw std::bad_alloc();
    Tree* fresh;
    // The new tree is complete before the old one is released, so an exception up to here leaves
    // the document unchanged.
    try {
      fresh = new Tree(doc);
    } catch (...) {
      xmlFreeDoc(doc);
      throw;
    }
    // The old tree lives on if callers still hold nodes of it; otherwise it is freed here.
    tree_->Release();
    tree_ = fresh;
    // Judged by r.doc, since doc is not null in either case.
    const bool success = r.doc != nullptr;
    if (success) r.error = ErrorInfo();
    error_ = std::move(r.error);
    *ok = success ? VARIANT_TRUE : VARIANT_FALSE;
    return success ? S_OK : S_FALSE;
  }

  std::atomic<uint32_t> refs_{1};
  Tree* tree_ = nullptr;
  bool preserveWhiteSpace_ = false;
  ErrorInfo error_;
};

void AddRefDocument(DocumentImpl* d) { d->AddRef(); }
void ReleaseDocument(DocumentImpl* d) { d->Release(); }

// ---- NodeImpl methods -------------------------------------------------------------------

HRESULT NodeImpl::get_nodeType(DOMNodeType* type) {
  if (!type) return E_POINTER;
  // Has to come before the switch, which would report the declaring element's type.
  if (ns_) return *type = NODE_ATTRIBUTE, S_OK;
  switch (node_->type) {
    case XML_ELEMENT_NODE: *type = NODE_ELEMENT; break;
    case XML_ATTRIBUTE_NODE: *type = NODE_ATTRIBUTE; break;
    case XML_TEXT_NODE: *type = NODE_TEXT; break;
    case XML_CDATA_SECTION_NODE: *type = NODE_CDATA_SECTION; break;
    case XML_ENTITY_REF_NODE: *type = NODE_ENTITY_REFERENCE; break;
    case XML_ENTITY_NODE: *type = NODE_ENTITY; break;
    case XML_PI_NODE: *type = NODE_PROCESSING_INSTRUCTION; break;
    case XML_COMMENT_NODE: *type = NODE_COMMENT; break;
    case XML_DOCUMENT_NODE: *type = NODE_DOCUMENT; break;
    case XML_DOCUMENT_TYPE_NODE:
    case XML_DTD_NODE: *type = NODE_DOCUMENT_TYPE; break;
    case XML_DOCUMENT_FRAG_NODE: *type = NODE_DOCUMENT_FRAGMENT; break;
    case XML_NOTATION_NODE: *type = NODE_NOTATION; break;
    default: *type = NODE_INVALID; break;
  }
  return S_OK;
}

HRESULT NodeImpl::get_nodeName(BSTR* name) {
  return zplat::GuardExport("xmldom get_nodeName", E_OUTOFMEMORY, [&] {
    if (!name) return E_POINTER;
    if (ns_) return OutString(QName(ns_->prefix ? X("xmlns") : nullptr, ns_->prefix ? ns_->prefix : X("xmlns")), name);
    switch (node_->type) {
      case XML_ELEMENT_NODE:
      case XML_ATTRIBUTE_NODE:
        return OutString(QName(node_->ns ? node_->ns->prefix : nullptr, node_->name), name);
      case XML_TEXT_NODE: return OutString("#text", name);
      case XML_CDATA_SECTION_NODE: return OutString("#cdata-section", name);
      case XML_COMMENT_NODE: return OutString("#comment", name);
      case XML_DOCUMENT_NODE: return OutString("#document", name);
      // Gives the target of a processing instruction, the entity name of a reference and the root
      // name of a document type.
      default: return OutString(View(node_->name), name);
    }
  });
}

HRESULT NodeImpl::get_nodeValue(BSTR* value) {
  return zplat::GuardExport("xmldom get_nodeValue", E_OUTOFMEMORY, [&] {
    if (!value) return E_POINTER;
    if (ns_) return OutString(View(ns_->href), value);
    // Kinds without a value of their own, elements among them, give null and S_FALSE. Their
    // content is available through get_text.
    switch (node_->type) {
      case XML_ATTRIBUTE_NODE:
        return OutString(AttrValue(reinterpret_cast<xmlAttrPtr>(node_)), value);
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        return OutString(View(node_->content), value);
      default:
        *value = nullptr;
        return S_FALSE;
    }
  });
}

HRESULT NodeImpl::get_text(BSTR* text) {
  return zplat::GuardExport("xmldom get_text", E_OUTOFMEMORY, [&] {
    if (!text) return E_POINTER;
    if (ns_) return OutString(View(ns_->href), text);
    if (node_->type == XML_ATTRIBUTE_NODE) return OutString(AttrValue(reinterpret_cast<xmlAttrPtr>(node_)), text);
    // For an element this joins the text of all its descendants.
    return GetText(node_, text);
  });
}

HRESULT NodeImpl::put_text(const char16_t* text) {
  return zplat::GuardExport("xmldom put_text", E_OUTOFMEMORY, [&] {
    std::string t;
    if (!ToXmlUtf8(text ? text : u"", &t)) return E_INVALIDARG;
    if (ns_) return E_FAIL;  // a namespace binding is not changed through its text
    switch (node_->type) {
      case XML_ELEMENT_NODE: {
        // Created before the old children are removed, so that running out of memory leaves the
        // element as it was. An empty text leaves the element without children.
        xmlNodePtr fresh = nullptr;
        if (!t.empty()) {
          fresh = xmlNewDocText(node_->doc, X(t.c_str()));
          if (!fresh) return E_OUTOFMEMORY;
        }
        // The children are unlinked one by one instead of calling xmlNodeSetContent, which would
        // free them while node objects may still point to them.
        while (xmlNodePtr c = node_->children) {
          xmlUnlinkNode(c);
          tree_->AddOrphan(c);
        }
        if (fresh) Link(node_, fresh, nullptr);
        return S_OK;
      }
      case XML_ATTRIBUTE_NODE: {
        auto* a = reinterpret_cast<xmlAttrPtr>(node_);
        // xmlSetNsProp finds the existing attribute and replaces just its value, so the xmlAttr
        // behind this object stays the same. The old value nodes it frees have no node objects, as
        // attributes don't show children.
        return xmlSetNsProp(a->parent, a->ns, a->name, X(t.c_str())) ? S_OK : E_FAIL;
      }
      case XML_TEXT_NODE:
        break;
      case XML_CDATA_SECTION_NODE:
        // "]]>" would end the section early when it is written.
        if (t.find("]]>") != std::string::npos) return E_INVALIDARG;
        break;
      case XML_COMMENT_NODE:
        // XML forbids "--" inside a comment, and a final "-" would run into the closing "-->".
        if (t.find("--") != std::string::npos || (!t.empty() && t.back() == '-')) return E_INVALIDARG;
        break;
      case XML_PI_NODE: {
        if (t.find("?>") != std::string::npos) return E_INVALIDARG;
        Declaration decl;
        // Only the syntax is checked here; an encoding that can't be written is refused by save.
        if (IsDeclaration(node_) && !ParseDeclaration(t, &decl)) return E_INVALIDARG;
        break;
      }
      default:
        return E_FAIL;
    }
    // Texts, comments and instructions take their content as given.
    xmlNodeSetContent(node_, X(t.c_str()));
    return S_OK;
  });
}

HRESULT NodeImpl::get_firstChild(IXMLDOMNode** child) {
  return zplat::GuardExport("xmldom get_firstChild", E_OUTOFMEMORY, [&] {
    return ns_ ? (child ? (*child = nullptr, S_FALSE) : E_POINTER) : FirstChild(at(), child);
  });
}

HRESULT NodeImpl::get_nextSibling(IXMLDOMNode** sibling) {
  return zplat::GuardExport("xmldom get_nextSibling", E_OUTOFMEMORY, [&] {
    if (!sibling) return E_POINTER;
    // An attribute's next pointer leads to the next attribute, which must not appear as a sibling.
    if (isAttribute()) return *sibling = nullptr, S_FALSE;
    return WrapOut(at(), node_->next, sibling);
  });
}

HRESULT NodeImpl::get_firstElementChild(IXMLDOMNode** child) {
  return zplat::GuardExport("xmldom get_firstElementChild", E_OUTOFMEMORY, [&] {
    return ns_ ? (child ? (*child = nullptr, S_FALSE) : E_POINTER) : FirstElementChild(at(), child);
  });
}

HRESULT NodeImpl::get_nextElementSibling(IXMLDOMNode** sibling) {
  return zplat::GuardExport("xmldom get_nextElementSibling", E_OUTOFMEMORY, [&] {
    if (!sibling) return E_POINTER;
    if (isAttribute()) return *sibling = nullptr, S_FALSE;
    // The search starts behind this node, skipping texts, comments and instructions.
    return WrapOut(at(), FirstElement(node_->next), sibling);
  });
}

HRESULT NodeImpl::get_childElementCount(int32_t* count) {
  if (ns_) return count ? (*count = 0, S_OK) : E_POINTER;
  return ChildElementCount(at(), count);
}

HRESULT NodeImpl::get_childNodes(IXMLDOMNodeList** list) {
  return zplat::GuardExport("xmldom get_childNodes", E_OUTOFMEMORY, [&] {
    if (!list) return E_POINTER;
    if (ns_) return *list = nullptr, E_FAIL;
    *list = new NodeListImpl(this, ResolveNode);
    return S_OK;
  });
}

HRESULT NodeImpl::get_attributes(IXMLDOMNamedNodeMap** map) {
  return zplat::GuardExport("xmldom get_attributes", E_OUTOFMEMORY, [&] {
    if (!map) return E_POINTER;
    // Only elements have attributes; other kinds give null and S_FALSE.
    if (ns_ || node_->type != XML_ELEMENT_NODE) return *map = nullptr, S_FALSE;
    *map = new AttributeMapImpl(this);
    return S_OK;
  });
}

HRESULT NodeImpl::appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) {
  return zplat::GuardExport("xmldom appendChild", E_OUTOFMEMORY, [&] {
    return ns_ ? E_FAIL : Insert(at(), newChild, nullptr, outNewChild);
  });
}

HRESULT NodeImpl::insertBefore(IXMLDOMNode* newChild, IXMLDOMNode* refChild, IXMLDOMNode** outNewChild) {
  return zplat::GuardExport("xmldom insertBefore", E_OUTOFMEMORY, [&] {
    return ns_ ? E_FAIL : Insert(at(), newChild, refChild, outNewChild);
  });
}

HRESULT NodeImpl::removeChild(IXMLDOMNode* child, IXMLDOMNode** outOldChild) {
  return zplat::GuardExport("xmldom removeChild", E_OUTOFMEMORY, [&] {
    return ns_ ? E_INVALIDARG : Remove(at(), child, outOldChild);
  });
}

HRESULT NodeImpl::QueryElement(IXMLDOMElement** element) {
  if (!element) return E_POINTER;
  // Every node object has the element methods in C++, so the actual node type decides whether the
  // interface is handed out.
  if (ns_ || node_->type != XML_ELEMENT_NODE) return *element = nullptr, E_NOINTERFACE;
  AddRef();
  *element = this;
  return S_OK;
}

HRESULT NodeImpl::getAttribute(const char16_t* name, BSTR* value) {
  return zplat::GuardExport("xmldom getAttribute", E_OUTOFMEMORY, [&] {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (!name) return E_INVALIDARG;
    if (ns_ || node_->type != XML_ELEMENT_NODE) return E_FAIL;
    // A name that is not XML text can't match an attribute. As for a name that is absent, the
    // answer is S_FALSE with null, whereas an attribute with an empty value gives S_OK and an
    // empty string.
    if (!IsXmlText(U16View(name))) return S_FALSE;
    const std::string want = Utf16ToUtf8(U16View(name));
    for (xmlNsPtr ns = node_->nsDef; ns; ns = ns->next)
      if (NsDeclNameIs(ns, want)) return OutString(View(ns->href), value);
    for (xmlAttrPtr a = node_->properties; a; a = a->next)
      if (QNameIs(a->ns ? a->ns->prefix : nullptr, a->name, want)) return OutString(AttrValue(a), value);
    return S_FALSE;
  });
}

// Tries in turn an existing namespace declaration, an existing attribute and then a new attribute,
// whose treatment depends on its prefix. Name and value are checked first, so bad input changes
// nothing.
HRESULT NodeImpl::setAttribute(const char16_t* name, const char16_t* value) {
  return zplat::GuardExport("xmldom setAttribute", E_OUTOFMEMORY, [&] {
    if (ns_ || node_->type != XML_ELEMENT_NODE) return E_FAIL;
    std::string n, v;
    if (!ToXmlName(name, &n) || !ToXmlUtf8(value ? value : u"", &v)) return E_INVALIDARG;
    for (xmlNsPtr ns = node_->nsDef; ns; ns = ns->next) {
      if (NsDeclNameIs(ns, n)) {
        // Changing a binding would change the names below it.
        return View(ns->href) == v ? S_OK : E_FAIL;
      }
    }
    // Matches by the name as written, prefix included, and updates in place, so node objects of
    // the attribute stay valid.
    for (xmlAttrPtr a = node_->properties; a; a = a->next)
      if (QNameIs(a->ns ? a->ns->prefix : nullptr, a->name, n))
        return xmlSetNsProp(node_, a->ns, a->name, X(v.c_str())) ? S_OK : E_OUTOFMEMORY;
    const size_t colon = n.find(':');
    if (n.compare(0, 6, "xmlns:") == 0) {
      // A declaration that the namespace rules allow: not empty, no reserved prefix or name.
      const std::string prefix = n.substr(6);
      // The prefix "xml" and its namespace belong together: one without the other makes the flags
      // differ and is refused. With "xmlns:p" and an ordinary name both are false, and the
      // declaration passes.
      const bool xmlPrefix = prefix == "xml", xmlName = v == C(XML_XML_NAMESPACE);
      if (v.empty() || prefix == "xmlns" || xmlPrefix != xmlName || v == "http://www.w3.org/2000/xmlns/") return E_FAIL;
    } else if (n == "xmlns") {
      // An empty value is allowed here, unlike for a prefix, because xmlns="" removes the default
      // namespace.
      if (v == C(XML_XML_NAMESPACE) || v == "http://www.w3.org/2000/xmlns/") return E_FAIL;
    } else if (colon != std::string::npos) {
      const std::string prefix = n.substr(0, colon);
      // Looks for the prefix on this element and its ancestors. If it is bound, the attribute is
      // stored as local name plus namespace: "p:id" becomes "id" with the namespace of p.
      if (xmlNsPtr ns = xmlSearchNs(node_->doc, node_, X(prefix.c_str()))) {
        const xmlChar* local = X(n.c_str() + colon + 1);
        // Another prefix for the same namespace would make a second attribute of one name.
        if (xmlHasNsProp(node_, local, ns->href)) return E_FAIL;
        return xmlNewNsProp(node_, ns, local, X(v.c_str())) ? S_OK : E_OUTOFMEMORY;
      }
    }
    // Unbound prefixes and "xmlns" declarations are kept as written.
    return xmlNewProp(node_, X(n.c_str()), X(v.c_str())) ? S_OK : E_OUTOFMEMORY;
  });
}

}  // namespace

// Gives the caller a new, empty document with one reference.
HRESULT CreateDOMDocument(IXMLDOMDocument** document) {
  if (!document) return E_POINTER;
  *document = nullptr;
  return zplat::GuardExport("xmldom CreateDOMDocument", E_OUTOFMEMORY, [&] {
    static std::once_flag init;
    // libxml2's global setup has to run before it is used, and call_once makes threads that create
    // documents at the same time wait for it.
    std::call_once(init, [] { xmlInitParser(); });
    *document = new DocumentImpl();
    return S_OK;
  });
}

}  // namespace zplat

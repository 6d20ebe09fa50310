// A small reference-counted XML document object model on libxml2, in place of the platform's
// XML document object. Objects are used through these interfaces only; every object handed out
// carries one reference for the receiver, and a node keeps its document alive.
//
// Behaviour that callers rely on:
// - An XML declaration is the document's first child: a processing instruction named "xml"
//   whose data is the declaration's text. Inserting one before the first child sets the
//   declaration; save writes it and encodes the file as its encoding says (UTF-8 otherwise).
// - Texts and attribute values are set literally: nothing in them is parsed.
// - Names are full names: "prefix:local" for a node with a namespace prefix.
// - Loading never reads external entities or DTDs and never touches the network; entity
//   expansion is bounded by the parser's limits.
// - A failed load leaves an empty document; its parse error tells the code, reason, line and
//   position.
// One document and its nodes must not be used from two threads at once.
#pragma once

#include <cstdint>

#include "platform/api.h"
#include "platform/xmldom/bstr.h"

namespace zplat {

using HRESULT = int32_t;
using VARIANT_BOOL = int16_t;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// Parse errors: this base ORed with the parser's error number. File errors use the platform's
// codes for "file not found" and "access denied".
constexpr uint32_t XML_PARSE_ERROR_BASE = 0xC00C0000u;
constexpr HRESULT XML_E_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT XML_E_ACCESS_DENIED = static_cast<HRESULT>(0x80070005u);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

enum DOMNodeType : int32_t {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12,
};

class IXMLDOMElement;
class IXMLDOMNodeList;
class IXMLDOMNamedNodeMap;
class IXMLDOMParseError;

// The reference-counting root: the count starts at 1 and the object frees itself at 0.
class IUnknown {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Getters of optional things (first child, next sibling, attributes) give S_FALSE and a null
// out value when there is none. Out pointers must not be null (E_POINTER).
class IXMLDOMNode : public IUnknown {
 public:
  virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
  // "#text", "#comment", "#cdata-section", "#document" for nodes without a name of their own.
  virtual HRESULT get_nodeName(BSTR* name) = 0;
  // Attributes, texts, comments and processing instructions have a value; others give S_FALSE.
  virtual HRESULT get_nodeValue(BSTR* value) = 0;
  // The text of the node and everything below it.
  virtual HRESULT get_text(BSTR* text) = 0;
  // Elements: the children are replaced by one text node (none for an empty text). Texts,
  // comments, processing instructions and attributes: the value. Taken literally.
  virtual HRESULT put_text(const char16_t* text) = 0;
  virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
  virtual HRESULT get_nextSibling(IXMLDOMNode** sibling) = 0;
  // Element-only navigation: text, comments, processing instructions and the like are skipped.
  virtual HRESULT get_firstElementChild(IXMLDOMNode** child) = 0;
  virtual HRESULT get_nextElementSibling(IXMLDOMNode** sibling) = 0;
  virtual HRESULT get_childElementCount(int32_t* count) = 0;
  // A live list of all children.
  virtual HRESULT get_childNodes(IXMLDOMNodeList** list) = 0;
  // Elements only; other nodes give S_FALSE and null.
  virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** map) = 0;
  // Moves newChild (from this document only) to the end of the children / before refChild
  // (null: the end). outNewChild may be null. A node cannot go below itself, a document has
  // at most one element and no text, and "xml" declarations go first only.
  virtual HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
  virtual HRESULT insertBefore(IXMLDOMNode* newChild, IXMLDOMNode* refChild, IXMLDOMNode** outNewChild) = 0;
  // outOldChild may be null. The removed node stays usable while it is referenced.
  virtual HRESULT removeChild(IXMLDOMNode* child, IXMLDOMNode** outOldChild) = 0;
  // The element interface of an element node; E_NOINTERFACE for other kinds.
  virtual HRESULT QueryElement(IXMLDOMElement** element) = 0;

 protected:
  ~IXMLDOMNode() = default;
};

class IXMLDOMElement : public IXMLDOMNode {
 public:
  // S_FALSE (value null) when the attribute is missing.
  virtual HRESULT getAttribute(const char16_t* name, BSTR* value) = 0;
  // Creates or replaces; a null value sets an empty value. Names must be XML names.
  virtual HRESULT setAttribute(const char16_t* name, const char16_t* value) = 0;

 protected:
  ~IXMLDOMElement() = default;
};

class IXMLDOMNodeList : public IUnknown {
 public:
  virtual HRESULT get_length(int32_t* length) = 0;
  // S_FALSE and null past the end.
  virtual HRESULT get_item(int32_t index, IXMLDOMNode** item) = 0;

 protected:
  ~IXMLDOMNodeList() = default;
};

// An element's attributes in document order, namespace declarations ("xmlns", "xmlns:p")
// first. Items are attribute nodes: their name and value are the attribute's.
class IXMLDOMNamedNodeMap : public IUnknown {
 public:
  virtual HRESULT get_length(int32_t* length) = 0;
  virtual HRESULT get_item(int32_t index, IXMLDOMNode** item) = 0;
  // S_FALSE and null when no attribute has that full name.
  virtual HRESULT getNamedItem(const char16_t* name, IXMLDOMNode** item) = 0;

 protected:
  ~IXMLDOMNamedNodeMap() = default;
};

// The outcome of the last load; errorCode 0 when it succeeded (or nothing was loaded).
class IXMLDOMParseError : public IUnknown {
 public:
  virtual HRESULT get_errorCode(int32_t* code) = 0;
  virtual HRESULT get_url(BSTR* url) = 0;
  virtual HRESULT get_reason(BSTR* reason) = 0;
  virtual HRESULT get_line(int32_t* line) = 0;        // 1-based; 0 when unknown
  virtual HRESULT get_linepos(int32_t* position) = 0;  // 1-based column; 0 when unknown

 protected:
  ~IXMLDOMParseError() = default;
};

class IXMLDOMDocument : public IXMLDOMNode {
 public:
  // Loading is synchronous, never validates and never resolves external definitions: asking
  // for any of these gives E_NOTIMPL. White space is kept unless switched off.
  virtual HRESULT put_async(VARIANT_BOOL value) = 0;
  virtual HRESULT put_validateOnParse(VARIANT_BOOL value) = 0;
  virtual HRESULT put_resolveExternals(VARIANT_BOOL value) = 0;
  virtual HRESULT put_preserveWhiteSpace(VARIANT_BOOL value) = 0;
  // A local file path (UTF-16). S_OK and VARIANT_TRUE when the document parsed; S_FALSE and
  // VARIANT_FALSE when it did not (see get_parseError).
  virtual HRESULT load(const char16_t* path, VARIANT_BOOL* isSuccessful) = 0;
  // An XML text; any encoding that its declaration names is ignored, the text is Unicode.
  virtual HRESULT loadXML(const char16_t* text, VARIANT_BOOL* isSuccessful) = 0;
  virtual HRESULT get_parseError(IXMLDOMParseError** error) = 0;
  virtual HRESULT get_documentElement(IXMLDOMElement** element) = 0;
  // Replaces the document element, or appends it when there is none.
  virtual HRESULT putref_documentElement(IXMLDOMElement* element) = 0;
  // New nodes belong to this document but are not in its tree until inserted.
  virtual HRESULT createElement(const char16_t* tagName, IXMLDOMElement** element) = 0;
  virtual HRESULT createTextNode(const char16_t* data, IXMLDOMNode** node) = 0;
  virtual HRESULT createProcessingInstruction(const char16_t* target, const char16_t* data,
                                              IXMLDOMNode** node) = 0;
  // Writes the whole document to a local file; the file is replaced only once it is complete.
  // A document that would not read back (a prefix that no declaration binds, an encoding that
  // cannot be read) is not written: E_FAIL.
  virtual HRESULT save(const char16_t* path) = 0;

 protected:
  ~IXMLDOMDocument() = default;
};

// A new empty document: synchronous, no validation, no external definitions; white space that
// only separates elements is dropped on load until put_preserveWhiteSpace switches it on.
ZPLAT_API HRESULT CreateDOMDocument(IXMLDOMDocument** document);

}  // namespace zplat

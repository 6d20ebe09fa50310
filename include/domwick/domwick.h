// Domwick: a flat interface of plain exported functions over the XML document object
// (platform/xmldom): create a document, load it from a file or a text, walk its element
// children, read attributes, build elements, texts and a processing instruction, set attributes
// and texts, and save.
//
// Handles are the document object's own interface pointers; every pointer handed out carries
// one reference for the caller, who gives it back with MSXMLA_Release (or its own Release).
// Attribute values are handed out as BSTRs that the caller frees with zplat::SysFreeString.
// Texts are UTF-16 and null-terminated. Walks see elements only; names are compared exactly,
// case-sensitive, with their namespace prefix.
//
// Results: 0 done; 1 a required argument (out pointers included) is null, or an index is
// negative; 2 the document is null; 3 the document object failed, or the node sought does not
// exist; 4 the second step failed (setting the document element, inserting the processing
// instruction) or no child of that name has that index; -1 an exception was raised inside.
// The library has no state of its own; a document must not be used from two threads at once.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/xmldom/xmldom.h"
#include "zv_export.h"

// Export ordinals, kept as documented: alphabetical order of the names.
enum MSXMLA_Ordinal : int32_t {
  MSXMLA_ORDINAL_AppendChildNode = 1,
  MSXMLA_ORDINAL_CheckLoad = 2,
  MSXMLA_ORDINAL_Create = 3,
  MSXMLA_ORDINAL_CreateElementNode = 4,
  MSXMLA_ORDINAL_CreateRootNode = 5,
  MSXMLA_ORDINAL_CreateTextNode = 6,
  MSXMLA_ORDINAL_GetAttrValue = 7,
  MSXMLA_ORDINAL_GetChild = 8,
  MSXMLA_ORDINAL_GetChildByIndex = 9,
  MSXMLA_ORDINAL_GetChildByTagIndex = 10,
  MSXMLA_ORDINAL_GetChildCount = 11,
  MSXMLA_ORDINAL_GetFirstChildNode = 12,
  MSXMLA_ORDINAL_GetNextNode = 13,
  MSXMLA_ORDINAL_LoadBuffer = 14,
  MSXMLA_ORDINAL_LoadFile = 15,
  MSXMLA_ORDINAL_Release = 16,
  MSXMLA_ORDINAL_ReportError = 17,
  MSXMLA_ORDINAL_SaveToFile = 18,
  MSXMLA_ORDINAL_SetNodeAttribute = 19,
  MSXMLA_ORDINAL_SetNodeText = 20,
  MSXMLA_ORDINAL_SetPI = 21,
};

// A new document: synchronous loading, no validation, no external definitions, white space kept.
ZV_EXPORT int32_t MSXMLA_Create(zplat::IXMLDOMDocument** document);
// Releases *object and sets it to null; a null pointer or object is ignored. Always 0.
ZV_EXPORT int32_t MSXMLA_Release(zplat::IUnknown** object);
// Load, then hand out the first element child of the document (3 when loading failed: see
// MSXMLA_CheckLoad for why).
ZV_EXPORT int32_t MSXMLA_LoadFile(zplat::IXMLDOMDocument* document, const char16_t* path, zplat::IXMLDOMNode** root);
ZV_EXPORT int32_t MSXMLA_LoadBuffer(zplat::IXMLDOMDocument* document, const char16_t* text, zplat::IXMLDOMNode** root);
// The first element child with that name (3: none).
ZV_EXPORT int32_t MSXMLA_GetChild(zplat::IXMLDOMNode* node, const char16_t* name, zplat::IXMLDOMNode** element);
// The element child with that number, from 0 (3: none; out is left as it was).
ZV_EXPORT int32_t MSXMLA_GetChildByIndex(zplat::IXMLDOMNode* node, int32_t index, zplat::IXMLDOMNode** element);
// Among the element children with that name, the one with that number (4: none; out is null).
ZV_EXPORT int32_t MSXMLA_GetChildByTagIndex(zplat::IXMLDOMNode* node, const char16_t* name, int32_t index,
                                            zplat::IXMLDOMNode** element);
ZV_EXPORT int32_t MSXMLA_GetChildCount(zplat::IXMLDOMNode* node, int32_t* count);
ZV_EXPORT int32_t MSXMLA_GetFirstChildNode(zplat::IXMLDOMNode* node, zplat::IXMLDOMNode** element);
// The next element sibling (3: none; out is null).
ZV_EXPORT int32_t MSXMLA_GetNextNode(zplat::IXMLDOMNode* node, zplat::IXMLDOMNode** element);
// A new string holding the value of the attribute with that full name (3: none; out unchanged).
ZV_EXPORT int32_t MSXMLA_GetAttrValue(zplat::IXMLDOMNode* node, const char16_t* name, zplat::BSTR* value);
// The error code of the last load, 0 when it succeeded; a non-zero one is also reported to the
// debug output. A null document gives 2 with the general failure code 0x80004005.
ZV_EXPORT int32_t MSXMLA_CheckLoad(zplat::IXMLDOMDocument* document, int32_t* code);
// Writes the error's line, position, code, reason and file to the debug output.
ZV_EXPORT int32_t MSXMLA_ReportError(zplat::IXMLDOMParseError* error, int32_t reserved);
// A new element that is not yet part of the document.
ZV_EXPORT int32_t MSXMLA_CreateElementNode(zplat::IXMLDOMDocument* document, const char16_t* name,
                                           zplat::IXMLDOMNode** element);
// A new element made the document element (replacing any).
ZV_EXPORT int32_t MSXMLA_CreateRootNode(zplat::IXMLDOMDocument* document, const char16_t* name,
                                        zplat::IXMLDOMNode** element);
// A new text node (a null text is empty), not yet part of the document.
ZV_EXPORT int32_t MSXMLA_CreateTextNode(zplat::IXMLDOMDocument* document, const char16_t* text,
                                        zplat::IXMLDOMNode** node);
ZV_EXPORT int32_t MSXMLA_AppendChildNode(zplat::IXMLDOMNode* parent, zplat::IXMLDOMNode* child);
// Sets (or replaces) an attribute of an element; a null value is empty. Taken literally.
ZV_EXPORT int32_t MSXMLA_SetNodeAttribute(zplat::IXMLDOMNode* element, const char16_t* name, const char16_t* value);
// Inserts a processing instruction before the document's child `before`, unless the document
// already starts with one (then nothing is done). Target "xml" makes it the XML declaration.
// A document without children has no place for it: 4.
ZV_EXPORT int32_t MSXMLA_SetPI(zplat::IXMLDOMDocument* document, const char16_t* target, const char16_t* data,
                               zplat::IXMLDOMNode* before);
// Sets a node's text literally; an element's children are replaced by it.
ZV_EXPORT int32_t MSXMLA_SetNodeText(zplat::IXMLDOMNode* node, const char16_t* text);
// Saves the whole document; clear != 0 then removes every child of the document. A document
// that would not read back (say, a prefix that nothing declares) is not written: 3.
ZV_EXPORT int32_t MSXMLA_SaveToFile(zplat::IXMLDOMDocument* document, const char16_t* path, int32_t clear);

#ifdef __cplusplus
// MSXMLA_Release for a pointer to any interface pointer of the document object.
template <typename T>
  requires(std::is_base_of_v<zplat::IUnknown, T> && !std::is_same_v<T, zplat::IUnknown>)
inline int32_t MSXMLA_Release(T** object) {
  if (!object) return MSXMLA_Release(static_cast<zplat::IUnknown**>(nullptr));
  zplat::IUnknown* p = *object;
  const int32_t r = MSXMLA_Release(&p);
  *object = nullptr;
  return r;
}
#endif

// An element tree built while Expat parses a document, with callbacks that run when an element
// at a given nesting depth has been closed. Texts stay UTF-8 as Expat delivers them.
#pragma once

#include <expat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace helmora {

struct XMLAttribute {
  std::string name;
  std::string value;
};

struct XMLElement {
  XMLElement() = default;
  XMLElement(const XMLElement&) = delete;
  XMLElement& operator=(const XMLElement&) = delete;

  int32_t depth = 0;  // 0 for the document element
  std::string name;
  std::vector<std::unique_ptr<XMLAttribute>> attributes;
  std::vector<std::unique_ptr<XMLElement>> children;  // in document order
  // The character data that followed the start tag or the last child's end tag, up to the end
  // tag; empty when only the parent's character data came before a child-less element; none
  // otherwise.
  std::optional<std::string> text;
  bool closed = false;

  const char* Text() const { return text ? text->c_str() : nullptr; }
};

using XMLEndCallback = void (*)(XMLElement* element, void* user);

struct XMLEndHandler {
  int32_t depth;
  int32_t enabled;
  XMLEndCallback callback;
  void* user;
};

// The Expat parser handle and the plain handler functions that forward to T's operations.
template <class T>
class CExpatImpl {
 public:
  CExpatImpl() = default;
  CExpatImpl(const CExpatImpl&) = delete;
  CExpatImpl& operator=(const CExpatImpl&) = delete;
  virtual ~CExpatImpl() { Destroy(); }

  bool Create() {
    Destroy();
    parser_ = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
    return parser_ != nullptr;
  }
  void Destroy() {
    if (parser_) XML_ParserFree(parser_);
    parser_ = nullptr;
  }
  XML_Parser parser() const { return parser_; }

 protected:
  // Handler bodies must not let an exception into Expat's C frames: a failure stops the parse,
  // which then counts as a malformed document.
  template <typename F>
  static void Guard(void* user, F&& f) {
    T* self = static_cast<T*>(user);
    try {
      f(self);
    } catch (...) {
      XML_StopParser(self->parser_, XML_FALSE);
    }
  }
  static void StartElement(void* u, const XML_Char* name, const XML_Char** attrs) {
    Guard(u, [&](T* t) { t->HandleStartElement(name, attrs); });
  }
  static void EndElement(void* u, const XML_Char* name) {
    Guard(u, [&](T* t) { t->HandleEndElement(name); });
  }
  static void CharacterData(void* u, const XML_Char* s, int len) {
    Guard(u, [&](T* t) { t->HandleCharacterData(s, len); });
  }
  static void ProcessingInstruction(void* u, const XML_Char* target, const XML_Char* data) {
    Guard(u, [&](T* t) { t->HandleProcessingInstruction(target, data); });
  }
  static void Default(void* u, const XML_Char* s, int len) {
    Guard(u, [&](T* t) { t->HandleDefault(s, len); });
  }
  static void StartNamespaceDecl(void* u, const XML_Char* prefix, const XML_Char* uri) {
    Guard(u, [&](T* t) { t->HandleStartNamespaceDecl(prefix, uri); });
  }
  static void EndNamespaceDecl(void* u, const XML_Char* prefix) {
    Guard(u, [&](T* t) { t->HandleEndNamespaceDecl(prefix); });
  }
  static void StartDoctypeDecl(void* u, const XML_Char* name, const XML_Char* sysid,
                               const XML_Char* pubid, int hasInternalSubset) {
    Guard(u, [&](T* t) { t->HandleStartDoctypeDecl(name, sysid, pubid, hasInternalSubset ? 1 : 0); });
  }
  static void StartCdataSection(void* u) {
    Guard(u, [&](T* t) { t->HandleStartCdataSection(); });
  }

  XML_Parser parser_ = nullptr;
};

class CExpat : public CExpatImpl<CExpat> {
 public:
  virtual bool InstallHandlers() = 0;
  virtual void ClearTree() = 0;
  virtual void HandleStartElement(const XML_Char* name, const XML_Char** attrs) = 0;
  virtual void HandleEndElement(const XML_Char* name) = 0;
  virtual void HandleCharacterData(const XML_Char* s, int len) = 0;
  virtual void HandleProcessingInstruction(const XML_Char*, const XML_Char*) {}
  virtual void HandleStartCdataSection() {}
  virtual void HandleDefault(const XML_Char*, int) {}
  virtual void HandleStartNamespaceDecl(const XML_Char*, const XML_Char*) {}
  virtual void HandleEndNamespaceDecl(const XML_Char*) {}
  virtual void HandleStartDoctypeDecl(const XML_Char*, const XML_Char*, const XML_Char*, int) {}
  // Prepares the parser for another document; 1 when that worked.
  virtual int32_t ResetParser(const XML_Char* encoding) {
    return parser_ && XML_ParserReset(parser_, encoding) == XML_TRUE ? 1 : 0;
  }
};

class CXMLParse final : public CExpat {
 public:
  CXMLParse() = default;
  ~CXMLParse() override;

  bool InstallHandlers() override;
  void ClearTree() override;
  void HandleStartElement(const XML_Char* name, const XML_Char** attrs) override;
  void HandleEndElement(const XML_Char* name) override;
  void HandleCharacterData(const XML_Char* s, int len) override;

  // A null callback is ignored; a later registration for the same depth replaces it.
  void RegisterEndHandler(int32_t depth, XMLEndCallback callback, void* user);
  const XMLElement& root() const { return root_; }

  // The first child (attribute) whose name equals the given one exactly; null when there is
  // none or an argument is null or empty.
  static XMLElement* FindChild(const XMLElement* element, const char* name);
  static const char* FindAttribute(const XMLElement* element, const char* name);

  // Parses a whole document held in memory (length < 0: up to its first zero byte) with one
  // end callback for the document element. *outcome is set to 2 (not recognised) before the
  // parse; the callback may change it. Returns *outcome.
  static int32_t ParseDocument(const char* text, int32_t length, XMLEndCallback callback,
                               void* user, int32_t* outcome);

 private:
  XMLElement* DeepestOpen(XMLElement** parent);
  static void FreeTree(std::vector<std::unique_ptr<XMLElement>>& elements);

  bool textPending_ = false;
  std::optional<std::string> text_;  // the text buffer; none when freed
  XMLElement root_;
  std::vector<XMLElement*> open_;  // the open elements, outermost first
  std::vector<std::unique_ptr<XMLEndHandler>> handlers_;
};

}  // namespace helmora

/*
 * Builds an element tree from expat events and runs a callback when an element closes at a depth
 * that has a handler. A start tag hangs a new element under the deepest open one, character data
 * collects in one shared buffer, and an end tag hands that buffer to the closing element. The
 * unnamed root_ sits above the document element, which has depth 0. The parser must be created,
 * handlers installed and user data set before parsing; ParseDocument does this for a whole
 * document.
 */
#include "helmora/xml_parse.h"

#include <cstring>

namespace helmora {
namespace {

// Arrays grow in steps of 20 entries, the text buffer in steps of at least 1024 bytes.
constexpr size_t kArrayStep = 20;
constexpr size_t kTextStep = 1024;
// An element is detached after its end callback only below a named parent with a sane number
// of children.
constexpr size_t kMaxDetachChildren = 10000;

// Call it right before push_back: a full vector gets room for 20 more, so 25 entries need two
// reserves.
template <typename V>
void GrowByStep(V& v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() + kArrayStep);
}

}  // namespace

CXMLParse::~CXMLParse() {
  // Takes the tree apart first, since destroying root_ with its children still attached would
  // recurse once per level.
  ClearTree();
  Destroy();
}

bool CXMLParse::InstallHandlers() {
  XML_Parser p = parser();
  if (!p) return false;
  XML_SetStartElementHandler(p, &StartElement);
  XML_SetEndElementHandler(p, &EndElement);
  XML_SetCharacterDataHandler(p, &CharacterData);
  XML_SetProcessingInstructionHandler(p, &ProcessingInstruction);
  // The Expand variant keeps internal entities expanded; the plain default handler would turn that
  // off.
  XML_SetDefaultHandlerExpand(p, &Default);
  XML_SetStartNamespaceDeclHandler(p, &StartNamespaceDecl);
  XML_SetEndNamespaceDeclHandler(p, &EndNamespaceDecl);
  XML_SetStartDoctypeDeclHandler(p, &StartDoctypeDecl);
  XML_SetStartCdataSectionHandler(p, &StartCdataSection);
  // Text left from an earlier parse would otherwise end up in the first element that closes.
  textPending_ = false;
  text_.reset();
  return true;
}

// Deep trees are freed without recursion.
void CXMLParse::FreeTree(std::vector<std::unique_ptr<XMLElement>>& elements) {
  std::vector<std::unique_ptr<XMLElement>> pending = std::move(elements);
  elements.clear();
  while (!pending.empty()) {
    std::unique_ptr<XMLElement> e = std::move(pending.back());
    pending.pop_back();
    // Children move to the work list before their parent dies, so each element is destroyed
    // without a subtree.
    for (auto& c : e->children) pending.push_back(std::move(c));
  }
}

void CXMLParse::ClearTree() {
  // These are raw pointers into the tree, so they go before the elements they point to.
  open_.clear();
  FreeTree(root_.children);
  root_.attributes.clear();
  root_.name.clear();
  root_.text.reset();
  root_.depth = 0;
  root_.closed = false;
}

// The open elements form the chain of last children from the root; open_ keeps that chain so
// the deepest one is found without walking the tree.
XMLElement* CXMLParse::DeepestOpen(XMLElement** parent) {
  // With a and b open this returns b with parent a; with only a open, a with parent root_; with
  // none open, root_ with a null parent.
  if (parent) *parent = open_.empty() ? nullptr : open_.size() == 1 ? &root_ : open_[open_.size() - 2];
  return open_.empty() ? &root_ : open_.back();
}

void CXMLParse::HandleStartElement(const XML_Char* name, const XML_Char** attrs) {
  // For <a>x<b/></a> this drops the x, but the flag still set gives b an empty text instead of
  // none.
  if (text_) text_->clear();  // the pending flag stays as it is
  if (!name || std::strcmp(name, "?xml") == 0) return;
  XMLElement* parent = DeepestOpen(nullptr);
  auto e = std::make_unique<XMLElement>();
  e->name = name;
  // root_ has depth 0 itself, so without this case the document element would get 1.
  e->depth = parent == &root_ ? 0 : parent->depth + 1;
  // Expat passes names and values alternately in one array that ends with a null name.
  for (size_t i = 0; attrs && attrs[i]; i += 2) {
    GrowByStep(e->attributes);
    e->attributes.push_back(std::make_unique<XMLAttribute>(XMLAttribute{attrs[i], attrs[i + 1] ? attrs[i + 1] : ""}));
  }
  GrowByStep(parent->children);
  // Taken before the move below, which leaves e null.
  open_.push_back(e.get());
  parent->children.push_back(std::move(e));
}

void CXMLParse::HandleCharacterData(const XML_Char* s, int len) {
  if (!s || len <= 0) return;
  if (!textPending_) textPending_ = true;
  if (!text_) {
    text_.emplace();
    text_->reserve(kTextStep);
  }
  const size_t n = static_cast<size_t>(len);
  // Expat may split one text into many pieces; the spare room avoids a reallocation for each. With
  // capacity 1024, size 1000 and a piece of 100, it asks for 1024 + 100 + 1024 = 2148.
  if (text_->size() + n >= text_->capacity()) text_->reserve(text_->capacity() + n + kTextStep);
  text_->append(s, n);
}

void CXMLParse::HandleEndElement(const XML_Char* name) {
  // Runs before the element leaves open_, because the text belongs to the one now closing.
  if (textPending_) {
    if (text_) {
      XMLElement* open = DeepestOpen(nullptr);
      if (open != &root_) open->text = *text_;
    }
    textPending_ = false;
  }
  text_.reset();
  if (!name) return;
  XMLElement* parent = nullptr;
  XMLElement* e = DeepestOpen(&parent);
  if (e == &root_ || e->name != name) return;
  e->closed = true;
  open_.pop_back();
  const size_t d = static_cast<size_t>(e->depth);
  // Without a handler the element stays in the tree, where the callback of an outer element can
  // find it.
  if (d >= handlers_.size() || !handlers_[d] || !handlers_[d]->callback) return;
  handlers_[d]->callback(e, handlers_[d]->user);
  // The document element stops here, as its parent root_ has no name, and so stays until
  // ClearTree.
  if (!parent || parent->children.empty() || parent->children.size() > kMaxDetachChildren ||
      parent->name.empty())
    return;
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    // Compares pointers, not names, since siblings may share a name.
    if (it->get() == e) {
      // Erasing the entry directly would destroy its subtree recursively; moved out, it goes
      // through FreeTree.
      std::vector<std::unique_ptr<XMLElement>> gone;
      gone.push_back(std::move(*it));
      parent->children.erase(it);
      FreeTree(gone);
      break;
    }
  }
}

void CXMLParse::RegisterEndHandler(int32_t depth, XMLEndCallback callback, void* user) {
  if (!callback || depth < 0) return;
  const size_t d = static_cast<size_t>(depth);
  // Skipped depths stay null: registering only depth 2 makes three slots with 0 and 1 empty.
  // Registering a depth again replaces its handler.
  if (handlers_.size() < d + 1) handlers_.resize(d + 1);
  if (!handlers_[d]) handlers_[d] = std::make_unique<XMLEndHandler>();
  *handlers_[d] = XMLEndHandler{depth, 1, callback, user};
}

XMLElement* CXMLParse::FindChild(const XMLElement* element, const char* name) {
  if (!element || !name || !*name) return nullptr;
  for (const auto& c : element->children)
    if (c->name == name) return c.get();
  return nullptr;
}

// The result points into the attribute's own string and is valid only while the element lives.
const char* CXMLParse::FindAttribute(const XMLElement* element, const char* name) {
  if (!element || !name || !*name) return nullptr;
  for (const auto& a : element->attributes)
    if (a->name == name) return a->value.c_str();
  return nullptr;
}

int32_t CXMLParse::ParseDocument(const char* text, int32_t length, XMLEndCallback callback,
                                 void* user, int32_t* outcome) {
  CXMLParse parse;
  const bool created = parse.Create();
  if (created) {
    parse.InstallHandlers();
    XML_SetUserData(parse.parser(), &parse);
  }
  parse.RegisterEndHandler(0, callback, user);
  *outcome = 2;
  if (created && text) {
    if (length < 0) length = static_cast<int32_t>(std::strlen(text));
    // The final 1 marks the text as complete, so expat treats an element left open as an error.
    XML_Parse(parse.parser(), text, length, 1);
  }
  // Read after parsing, because the callback may have changed it through user. An error after the
  // document element has closed does not undo that value.
  const int32_t result = *outcome;
  parse.ClearTree();
  parse.Destroy();
  parse.text_.reset();
  parse.handlers_.clear();
  return result;
}

}  // namespace helmora

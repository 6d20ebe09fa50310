/*
 * Tests the XML document library through its interfaces and result codes, along with the
 * length-prefixed strings it hands out. Small helpers turn results into UTF-8 text that can be
 * compared with literals, and Ref gives back each interface when it goes out of scope or is filled
 * again. Tests that save a document write under /tmp, then compare the bytes or load the file into
 * a second document, and remove it at the end. Each test that needs a document creates its own, so
 * they do not depend on their order.
 */
#include "platform/xmldom/xmldom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "platform/utf.h"
#include "platform/ref.h"

using namespace zplat;

namespace {

using zplat::Ref;

// Takes ownership and frees b. The length comes from the prefix, so embedded nulls are kept; a
// null b has length 0 and gives an empty string.
std::string Take(BSTR b) {
  std::string s = Utf16ToUtf8(std::u16string_view(b ? b : u"", SysStringLen(b)));
  SysFreeString(b);
  return s;
}

// EXPECT records a failing call and goes on, in which case b is still null and the name compares
// as empty.
std::string Name(IXMLDOMNode* n) {
  BSTR b = nullptr;
  EXPECT_EQ(S_OK, n->get_nodeName(&b));
  return Take(b);
}

std::string Text(IXMLDOMNode* n) {
  BSTR b = nullptr;
  EXPECT_EQ(S_OK, n->get_text(&b));
  return Take(b);
}

// The two markers keep a node of the wrong kind and a missing attribute apart from an attribute
// whose value is empty.
std::string Attr(IXMLDOMNode* n, const char16_t* name) {
  Ref<IXMLDOMElement> e;
  if (n->QueryElement(e.put()) != S_OK) return "<not an element>";
  BSTR b = nullptr;
  if (e->getAttribute(name, &b) != S_OK) return "<missing>";
  return Take(b);
}

// The process id keeps test runs that go on at the same time apart; within one process, each
// caller has to pick its own name.
std::string TempPath(const char* name) {
  return "/tmp/xmldom_test_" + std::to_string(getpid()) + "_" + name;
}

// Opened as binary so that bytes are compared as written. A file that cannot be opened reads as
// empty, so tests that expect no file ask access instead.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The ASSERT macros need a function returning void, and they leave only this helper: after a
// failed load the calling test still runs on.
void Load(IXMLDOMDocument* doc, const char16_t* text) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(S_OK, doc->loadXML(text, &ok));
  ASSERT_EQ(VARIANT_TRUE, ok);
}

TEST(Bstr, LengthPrefixAndNulls) {
  BSTR s = SysAllocString(u"h\u00e9llo");
  ASSERT_NE(nullptr, s);
  // Counts UTF-16 units: the accented letter is one unit here, though it takes two bytes in UTF-8.
  EXPECT_EQ(5u, SysStringLen(s));
  EXPECT_EQ(u'\0', s[5]);
  SysFreeString(s);
  BSTR z = SysAllocStringLen(nullptr, 3);
  EXPECT_EQ(3u, SysStringLen(z));
  EXPECT_EQ(u'\0', z[0]);
  EXPECT_EQ(u'\0', z[3]);
  SysFreeString(z);
  // The given length decides, not the first null. Reading this as terminated text would stop after
  // one unit.
  const char16_t with_null[] = {u'a', 0, u'b'};
  BSTR w = SysAllocStringLen(with_null, 3);
  EXPECT_EQ(3u, SysStringLen(w));
  EXPECT_EQ(u'b', w[2]);
  SysFreeString(w);
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  SysFreeString(nullptr);
  // 2147483647 units exceed the limit of 2147483644 that leaves room for prefix and terminator, so
  // the call is refused before it reads from the short source.
  EXPECT_EQ(nullptr, SysAllocStringLen(u"", 0x7FFFFFFFu));
}

// Switching on an option that is not offered must give an error instead of being silently ignored.
// Switching async off asks for what is already the case and succeeds.
TEST(XmlDom, OptionsThatAreNotOfferedAreRefused) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  EXPECT_EQ(S_OK, doc->put_async(VARIANT_FALSE));
  EXPECT_EQ(E_NOTIMPL, doc->put_async(VARIANT_TRUE));
  EXPECT_EQ(E_NOTIMPL, doc->put_validateOnParse(VARIANT_TRUE));
  EXPECT_EQ(E_NOTIMPL, doc->put_resolveExternals(VARIANT_TRUE));
  EXPECT_EQ(S_OK, doc->put_preserveWhiteSpace(VARIANT_TRUE));
  EXPECT_EQ(E_POINTER, CreateDOMDocument(nullptr));
}

TEST(XmlDom, NodesHaveOneIdentityAndKeepTheirDocumentAlive) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Load(doc.get(), u"<r><a k='1'/><b/></r>");
  Ref<IXMLDOMElement> root;
  ASSERT_EQ(S_OK, doc->get_documentElement(root.put()));
  Ref<IXMLDOMNode> a1, a2;
  ASSERT_EQ(S_OK, root->get_firstChild(a1.put()));
  ASSERT_EQ(S_OK, root->get_firstElementChild(a2.put()));
  // Two different calls lead to the same node and must give the same pointer, so callers can
  // compare nodes by address.
  EXPECT_EQ(a1.get(), a2.get());
  root.reset();
  doc.reset();  // the node still holds the document and its tree
  EXPECT_EQ("a", Name(a1.get()));
  EXPECT_EQ("1", Attr(a1.get(), u"k"));
  Ref<IXMLDOMNode> b;
  ASSERT_EQ(S_OK, a1->get_nextSibling(b.put()));
  EXPECT_EQ("b", Name(b.get()));
  Ref<IXMLDOMNode> none;
  // S_FALSE is a success code that means there is nothing to return; the out slot stays null.
  EXPECT_EQ(S_FALSE, b->get_nextSibling(none.put()));
  EXPECT_FALSE(none);
}

TEST(XmlDom, ReloadKeepsNodesOfTheOldTreeUsable) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Load(doc.get(), u"<old><x/></old>");
  Ref<IXMLDOMElement> oldRoot;
  ASSERT_EQ(S_OK, doc->get_documentElement(oldRoot.put()));
  // The second load replaces the document's tree while oldRoot still holds a node of the first
  // one, so the old tree must not be freed here.
  Load(doc.get(), u"<new/>");
  Ref<IXMLDOMElement> newRoot;
  ASSERT_EQ(S_OK, doc->get_documentElement(newRoot.put()));
  EXPECT_EQ("old", Name(oldRoot.get()));
  EXPECT_EQ("new", Name(newRoot.get()));
  int32_t n = -1;
  EXPECT_EQ(S_OK, oldRoot->get_childElementCount(&n));
  EXPECT_EQ(1, n);
  // A node of the old tree cannot be moved into the new one.
  EXPECT_EQ(E_INVALIDARG, newRoot->appendChild(oldRoot.get(), nullptr));
}

TEST(XmlDom, DeclarationIsTheFirstChildAndIsWrittenBack) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  // The text is already UTF-16, so the declared encoding plays no part in reading it; it takes
  // effect when the document is saved.
  Load(doc.get(), u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!--c--><r>\u00e9</r>");
  Ref<IXMLDOMNode> first;
  ASSERT_EQ(S_OK, doc->get_firstChild(first.put()));
  DOMNodeType t;
  ASSERT_EQ(S_OK, first->get_nodeType(&t));
  EXPECT_EQ(NODE_PROCESSING_INSTRUCTION, t);
  EXPECT_EQ("xml", Name(first.get()));
  EXPECT_EQ("version=\"1.0\" encoding=\"ISO-8859-1\"", Text(first.get()));
  const std::string path = TempPath("latin1.xml");
  ASSERT_EQ(S_OK, doc->save(Utf8ToUtf16(path).c_str()));
  // The accented letter is the single byte E9 in ISO-8859-1, and each top-level node is followed
  // by a line break.
  EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!--c-->\n<r>\xe9</r>\n"), ReadAll(path));
  // Read back from the file: the declaration comes from the file's own fields.
  Ref<IXMLDOMDocument> again;
  ASSERT_EQ(S_OK, CreateDOMDocument(again.put()));
  VARIANT_BOOL ok;
  ASSERT_EQ(S_OK, again->load(Utf8ToUtf16(path).c_str(), &ok));
  Ref<IXMLDOMElement> r;
  ASSERT_EQ(S_OK, again->get_documentElement(r.put()));
  // E9 in the file has become U+00E9 again, which is C3 A9 in the UTF-8 that Text returns.
  // Ignoring the declaration would fail here, because E9 followed by '<' is not valid UTF-8.
  EXPECT_EQ("\xc3\xa9", Text(r.get()));
  std::remove(path.c_str());
}

TEST(XmlDom, DeclarationGoesFirstOnlyAndOnce) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Ref<IXMLDOMElement> root;
  ASSERT_EQ(S_OK, doc->createElement(u"r", root.put()));
  ASSERT_EQ(S_OK, doc->putref_documentElement(root.get()));
  Ref<IXMLDOMNode> bad;
  // Four refusals for the content itself: a declaration without a version, the reserved target in
  // capitals, an unknown encoding, and data holding "?>", which would end the instruction early.
  EXPECT_EQ(E_INVALIDARG, doc->createProcessingInstruction(u"xml", u"encoding=\"UTF-8\"", bad.put()));
  EXPECT_EQ(E_INVALIDARG, doc->createProcessingInstruction(u"XML", u"version=\"1.0\"", bad.put()));
  EXPECT_EQ(E_INVALIDARG, doc->createProcessingInstruction(u"xml", u"version=\"1.0\" encoding=\"no-such-enc\"", bad.put()));
  EXPECT_EQ(E_INVALIDARG, doc->createProcessingInstruction(u"p", u"a?>b", bad.put()));
  Ref<IXMLDOMNode> decl, decl2, pi;
  ASSERT_EQ(S_OK, doc->createProcessingInstruction(u"xml", u"version=\"1.0\" encoding=\"UTF-8\"", decl.put()));
  ASSERT_EQ(S_OK, doc->createProcessingInstruction(u"xml", u"version=\"1.0\"", decl2.put()));
  ASSERT_EQ(S_OK, doc->createProcessingInstruction(u"p", u"d", pi.put()));
  // The nodes below are well formed and only their place is wrong, which gives E_FAIL rather than
  // E_INVALIDARG.
  EXPECT_EQ(E_FAIL, root->appendChild(decl.get(), nullptr));   // not inside an element
  EXPECT_EQ(E_FAIL, doc->appendChild(decl.get(), nullptr));    // not after the element
  ASSERT_EQ(S_OK, doc->insertBefore(decl.get(), root.get(), nullptr));
  EXPECT_EQ(E_FAIL, doc->insertBefore(decl2.get(), decl.get(), nullptr));  // only one
  EXPECT_EQ(E_FAIL, doc->insertBefore(pi.get(), decl.get(), nullptr));     // nothing before it
  // Between the declaration and the root is allowed, and the saved file shows that order.
  ASSERT_EQ(S_OK, doc->insertBefore(pi.get(), root.get(), nullptr));
  const std::string path = TempPath("decl.xml");
  ASSERT_EQ(S_OK, doc->save(Utf8ToUtf16(path).c_str()));
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?p d?>\n<r/>\n", ReadAll(path));
  std::remove(path.c_str());
}

TEST(XmlDom, EncodingsThatDoNotReadBackAreRefused) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Ref<IXMLDOMNode> pi;
  // An encoding is judged as soon as a declaration is created: UTF-7 is refused, GB2312 is taken.
  EXPECT_EQ(E_INVALIDARG, doc->createProcessingInstruction(u"xml", u"version=\"1.0\" encoding=\"UTF-7\"", pi.put()));
  EXPECT_EQ(S_OK, doc->createProcessingInstruction(u"xml", u"version=\"1.0\" encoding=\"GB2312\"", pi.put()));
  // A text's declaration is not used to read it, so its encoding is only checked on save.
  Load(doc.get(), u"<?xml version=\"1.0\" encoding=\"UTF-7\"?><r/>");
  const std::string path = TempPath("utf7.xml");
  EXPECT_EQ(E_FAIL, doc->save(Utf8ToUtf16(path).c_str()));
  // A refused save must not leave a file behind, not even an empty one.
  EXPECT_NE(0, access(path.c_str(), F_OK));
  Load(doc.get(), u"<?xml version=\"1.0\" encoding=\"GB2312\"?><r>\u4e2d</r>");
  ASSERT_EQ(S_OK, doc->save(Utf8ToUtf16(path).c_str()));
  // U+4E2D is the two bytes D6 D0 in GB2312.
  EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<r>\xd6\xd0</r>\n"), ReadAll(path));
  std::remove(path.c_str());
}

TEST(XmlDom, LongMultibyteNamesReadBackFromFiles) {
  // Names far longer than one read chunk, made of three-byte characters.
  const std::u16string name(3000, u'\u4e2d');
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Ref<IXMLDOMElement> root, child;
  ASSERT_EQ(S_OK, doc->createElement(u"r", root.put()));
  ASSERT_EQ(S_OK, doc->putref_documentElement(root.get()));
  // Each name takes 9000 bytes in UTF-8, so its characters can fall across the edges of read
  // chunks. Filling child again releases the previous element, which the tree keeps.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(S_OK, doc->createElement(name.c_str(), child.put()));
    ASSERT_EQ(S_OK, root->appendChild(child.get(), nullptr));
  }
  const std::string path = TempPath("long-names.xml");
  ASSERT_EQ(S_OK, doc->save(Utf8ToUtf16(path).c_str()));
  Ref<IXMLDOMDocument> again;
  ASSERT_EQ(S_OK, CreateDOMDocument(again.put()));
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(S_OK, again->load(Utf8ToUtf16(path).c_str(), &ok));
  Ref<IXMLDOMElement> r;
  ASSERT_EQ(S_OK, again->get_documentElement(r.put()));
  int32_t n = 0;
  ASSERT_EQ(S_OK, r->get_childElementCount(&n));
  // A character broken at a chunk edge would make the load fail or lose elements; all eight must
  // be there.
  EXPECT_EQ(8, n);
  std::remove(path.c_str());
}

TEST(XmlDom, OnlyDocumentsThatReadBackAreSaved) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Ref<IXMLDOMElement> root, bad;
  // Names starting with the xmlns prefix, and xmlns itself, are reserved for namespace
  // declarations and cannot name an element.
  EXPECT_EQ(E_INVALIDARG, doc->createElement(u"xmlns:p", bad.put()));
  EXPECT_EQ(E_INVALIDARG, doc->createElement(u"xmlns", bad.put()));
  ASSERT_EQ(S_OK, doc->createElement(u"p:r", root.put()));
  ASSERT_EQ(S_OK, doc->putref_documentElement(root.get()));
  // Three bindings that XML namespaces forbid: a prefix bound to the empty name, the prefix xmlns,
  // and the prefix xml bound to a foreign namespace.
  EXPECT_EQ(E_FAIL, root->setAttribute(u"xmlns:p", u""));
  EXPECT_EQ(E_FAIL, root->setAttribute(u"xmlns:xmlns", u"urn:x"));
  EXPECT_EQ(E_FAIL, root->setAttribute(u"xmlns:xml", u"urn:x"));
  // The prefix is not declared yet: nothing is written.
  const std::string path = TempPath("unbound.xml");
  EXPECT_EQ(E_FAIL, doc->save(Utf8ToUtf16(path).c_str()));
  EXPECT_NE(0, access(path.c_str(), F_OK));
  // With p declared on the element that uses it, the same document can now be saved.
  ASSERT_EQ(S_OK, root->setAttribute(u"xmlns:p", u"urn:p"));
  ASSERT_EQ(S_OK, doc->save(Utf8ToUtf16(path).c_str()));
  EXPECT_EQ("<p:r xmlns:p=\"urn:p\"/>\n", ReadAll(path));
  std::remove(path.c_str());
  // Two prefixes of one namespace cannot name the same attribute twice.
  Load(doc.get(), u"<r xmlns:a='u' xmlns:b='u' a:k='1'/>");
  Ref<IXMLDOMElement> r;
  ASSERT_EQ(S_OK, doc->get_documentElement(r.put()));
  // Prefixes a and b both stand for namespace u, so b:k would be a second copy of a:k. Setting a:k
  // itself just replaces the value.
  EXPECT_EQ(E_FAIL, r->setAttribute(u"b:k", u"2"));
  EXPECT_EQ(S_OK, r->setAttribute(u"a:k", u"3"));
  EXPECT_EQ("3", Attr(r.get(), u"a:k"));
}

TEST(XmlDom, SaveGoesThroughSymbolicLinks) {
  const std::string target = TempPath("target.xml"), link = TempPath("link.xml");
  {
    // The stream is a temporary, closed at the end of the statement, so the old content is in the
    // file before the save.
    std::ofstream(target) << "old";
  }
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Load(doc.get(), u"<new/>");
  ASSERT_EQ(S_OK, doc->save(Utf8ToUtf16(link).c_str()));
  // The new content has to arrive in the file that the link points to.
  EXPECT_EQ("<new/>\n", ReadAll(target));
  char buf[512] = {};
  // readlink fails on a plain file, so a save that put a new file in the link's place would be
  // caught here.
  EXPECT_GT(readlink(link.c_str(), buf, sizeof buf - 1), 0);  // still a link
  std::remove(link.c_str());
  std::remove(target.c_str());
}

TEST(XmlDom, TreeRulesAreKept) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Ref<IXMLDOMElement> a, b, c;
  Ref<IXMLDOMNode> text;
  ASSERT_EQ(S_OK, doc->createElement(u"a", a.put()));
  ASSERT_EQ(S_OK, doc->createElement(u"b", b.put()));
  ASSERT_EQ(S_OK, doc->createElement(u"c", c.put()));
  ASSERT_EQ(S_OK, doc->createTextNode(u"t", text.put()));
  // put releases what the Ref held before the call is made, so after these refusals c and text are
  // empty and have to be created again.
  EXPECT_EQ(E_INVALIDARG, doc->createElement(u"1bad", c.put()));
  EXPECT_EQ(E_INVALIDARG, doc->createElement(u"a b", c.put()));
  EXPECT_EQ(E_INVALIDARG, doc->createTextNode(u"bell\u0007", text.put()));
  ASSERT_EQ(S_OK, doc->createElement(u"c", c.put()));
  ASSERT_EQ(S_OK, doc->createTextNode(u"t", text.put()));
  ASSERT_EQ(S_OK, doc->appendChild(a.get(), nullptr));
  EXPECT_EQ(E_FAIL, doc->appendChild(b.get(), nullptr));     // one document element
  EXPECT_EQ(E_FAIL, doc->appendChild(text.get(), nullptr));  // no text at the top
  ASSERT_EQ(S_OK, a->appendChild(b.get(), nullptr));
  ASSERT_EQ(S_OK, b->appendChild(c.get(), nullptr));
  // a already contains b, and b contains c; putting a below c would close a circle.
  EXPECT_EQ(E_FAIL, c->appendChild(a.get(), nullptr));  // not below itself
  EXPECT_EQ(E_FAIL, b->appendChild(b.get(), nullptr));
  EXPECT_EQ(E_FAIL, text->appendChild(c.get(), nullptr));  // texts have no children
  EXPECT_EQ(E_INVALIDARG, doc->appendChild(doc.get(), nullptr));
  // Moving c from b to a, before b.
  ASSERT_EQ(S_OK, a->insertBefore(c.get(), b.get(), nullptr));
  int32_t n = 0;
  EXPECT_EQ(S_OK, a->get_childElementCount(&n));
  EXPECT_EQ(2, n);
  EXPECT_EQ(S_OK, b->get_childElementCount(&n));
  // Inserting a node that already has a parent moves it: c is counted under a and no longer under
  // b.
  EXPECT_EQ(0, n);
  Ref<IXMLDOMNode> first;
  ASSERT_EQ(S_OK, a->get_firstChild(first.put()));
  EXPECT_EQ(c.get(), static_cast<IXMLDOMNode*>(first.get()));
  // A reference node that is not a child is refused.
  EXPECT_EQ(E_INVALIDARG, b->insertBefore(text.get(), c.get(), nullptr));
}

TEST(XmlDom, TextsAndAttributesAreLiteral) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Ref<IXMLDOMElement> r;
  ASSERT_EQ(S_OK, doc->createElement(u"r", r.put()));
  ASSERT_EQ(S_OK, doc->putref_documentElement(r.get()));
  // The value is plain text, not markup: "&amp;" stands for five characters and must not turn into
  // a single ampersand.
  ASSERT_EQ(S_OK, r->setAttribute(u"v", u"&amp; < \" '\t\r\n"));
  ASSERT_EQ(S_OK, r->put_text(u"&lt;x> ]]> \r"));
  EXPECT_EQ("&amp; < \" '\t\r\n", Attr(r.get(), u"v"));
  EXPECT_EQ("&lt;x> ]]> \r", Text(r.get()));
  const std::string path = TempPath("literal.xml");
  ASSERT_EQ(S_OK, doc->save(Utf8ToUtf16(path).c_str()));
  Ref<IXMLDOMDocument> again;
  ASSERT_EQ(S_OK, CreateDOMDocument(again.put()));
  VARIANT_BOOL ok;
  // A parser turns a raw tab or line break in an attribute into a space, and a raw carriage return
  // in text into a line feed. The values survive the trip only if the save wrote these as
  // character references.
  ASSERT_EQ(S_OK, again->load(Utf8ToUtf16(path).c_str(), &ok));
  Ref<IXMLDOMElement> r2;
  ASSERT_EQ(S_OK, again->get_documentElement(r2.put()));
  EXPECT_EQ("&amp; < \" '\t\r\n", Attr(r2.get(), u"v"));
  EXPECT_EQ("&lt;x> ]]> \r", Text(r2.get()));
  std::remove(path.c_str());
}

TEST(XmlDom, SettingTextDetachesChildrenThatStayUsable) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Load(doc.get(), u"<r><a><b/></a>tail<c/></r>");
  Ref<IXMLDOMElement> r;
  ASSERT_EQ(S_OK, doc->get_documentElement(r.put()));
  Ref<IXMLDOMNode> a;
  ASSERT_EQ(S_OK, r->get_firstChild(a.put()));
  // Replaces all children of r, here a, the text "tail" and c, by one text. The element a is still
  // held and keeps its own child b.
  ASSERT_EQ(S_OK, r->put_text(u"new"));
  EXPECT_EQ("new", Text(r.get()));
  int32_t n = -1;
  EXPECT_EQ(S_OK, r->get_childElementCount(&n));
  EXPECT_EQ(0, n);
  EXPECT_EQ("a", Name(a.get()));
  EXPECT_EQ(S_OK, a->get_childElementCount(&n));
  EXPECT_EQ(1, n);
  // The detached element can be put back.
  ASSERT_EQ(S_OK, r->appendChild(a.get(), nullptr));
  EXPECT_EQ(S_OK, r->get_childElementCount(&n));
  // Only elements are counted: the text "new" is still in front of a, but does not add to the
  // number.
  EXPECT_EQ(1, n);
  // An empty text leaves no child at all, rather than a text node of length 0.
  ASSERT_EQ(S_OK, r->put_text(u""));
  Ref<IXMLDOMNode> none;
  EXPECT_EQ(S_FALSE, r->get_firstChild(none.put()));
}

TEST(XmlDom, RemovedNodesLiveWhileHeld) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Load(doc.get(), u"<r><a><b x='1'/></a></r>");
  Ref<IXMLDOMElement> r;
  ASSERT_EQ(S_OK, doc->get_documentElement(r.put()));
  Ref<IXMLDOMNode> a, b, old;
  ASSERT_EQ(S_OK, r->get_firstChild(a.put()));
  ASSERT_EQ(S_OK, a->get_firstChild(b.put()));
  ASSERT_EQ(S_OK, r->removeChild(a.get(), old.put()));
  // The removed node comes back as the same object that the test already holds.
  EXPECT_EQ(a.get(), old.get());
  old.reset();
  a.reset();  // b still points into the removed subtree
  // Only b is held now, so a single reference deep inside a removed subtree must keep its
  // attributes readable.
  EXPECT_EQ("1", Attr(b.get(), u"x"));
  EXPECT_EQ(E_INVALIDARG, r->removeChild(b.get(), nullptr));  // not its child
  // Removing from the document and clearing it.
  ASSERT_EQ(S_OK, doc->removeChild(r.get(), nullptr));
  Ref<IXMLDOMElement> none;
  EXPECT_EQ(S_FALSE, doc->get_documentElement(none.put()));
}

TEST(XmlDom, AttributeMapShowsNamespaceDeclarationsAndFullNames) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Load(doc.get(), u"<r xmlns='urn:d' xmlns:p='urn:p' p:k='pk' k='k'><p:c/></r>");
  Ref<IXMLDOMElement> r;
  ASSERT_EQ(S_OK, doc->get_documentElement(r.put()));
  Ref<IXMLDOMNamedNodeMap> map;
  ASSERT_EQ(S_OK, r->get_attributes(map.put()));
  int32_t len = 0;
  ASSERT_EQ(S_OK, map->get_length(&len));
  // Two namespace declarations and two ordinary attributes: declarations are part of the map,
  // listed in the order of the text.
  ASSERT_EQ(4, len);
  std::vector<std::string> names;
  for (int32_t i = 0; i < len; ++i) {
    Ref<IXMLDOMNode> item;
    ASSERT_EQ(S_OK, map->get_item(i, item.put()));
    names.push_back(Name(item.get()));
  }
  EXPECT_EQ((std::vector<std::string>{"xmlns", "xmlns:p", "p:k", "k"}), names);
  EXPECT_EQ("urn:p", Attr(r.get(), u"xmlns:p"));
  EXPECT_EQ("pk", Attr(r.get(), u"p:k"));
  EXPECT_EQ("k", Attr(r.get(), u"k"));
  // Attribute names are case-sensitive: k exists, K does not.
  EXPECT_EQ("<missing>", Attr(r.get(), u"K"));
  Ref<IXMLDOMNode> c;
  ASSERT_EQ(S_OK, r->get_firstChild(c.put()));
  EXPECT_EQ("p:c", Name(c.get()));
  // A declared prefix binds a new attribute; the same binding again is accepted, another is not.
  Ref<IXMLDOMElement> ce;
  ASSERT_EQ(S_OK, c->QueryElement(ce.put()));
  // The element c does not declare p itself; the prefix is found on its parent r.
  EXPECT_EQ(S_OK, ce->setAttribute(u"p:n", u"v"));
  EXPECT_EQ("v", Attr(c.get(), u"p:n"));
  EXPECT_EQ(S_OK, r->setAttribute(u"xmlns:p", u"urn:p"));
  // Names such as p:k and p:c already rest on this binding, and another value would change what
  // they mean.
  EXPECT_EQ(E_FAIL, r->setAttribute(u"xmlns:p", u"urn:other"));
  Ref<IXMLDOMNode> item;
  EXPECT_EQ(S_FALSE, map->getNamedItem(u"nope", item.put()));
  Ref<IXMLDOMElement> notElement;
  Ref<IXMLDOMNode> text;
  ASSERT_EQ(S_OK, doc->createTextNode(u"x", text.put()));
  // A text node has no element interface; Attr turns such an error into its "<not an element>"
  // marker.
  EXPECT_EQ(E_NOINTERFACE, text->QueryElement(notElement.put()));
}

TEST(XmlDom, ParseErrorsTellWhereAndWhy) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  // Starts as true so that the check below proves that the failing load cleared it.
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(S_FALSE, doc->loadXML(u"<r>\n  <a></b>\n</r>", &ok));
  EXPECT_EQ(VARIANT_FALSE, ok);
  Ref<IXMLDOMParseError> err;
  ASSERT_EQ(S_OK, doc->get_parseError(err.put()));
  int32_t code = 0, line = 0, pos = 0;
  err->get_errorCode(&code);
  err->get_line(&line);
  err->get_linepos(&pos);
  EXPECT_EQ(static_cast<int32_t>(XML_PARSE_ERROR_BASE | 76), code);  // tag mismatch
  // Lines count from 1: the wrong end tag comes after the first line break. For the column, just a
  // positive value is required.
  EXPECT_EQ(2, line);
  EXPECT_GT(pos, 0);
  BSTR reason = nullptr;
  err->get_reason(&reason);
  EXPECT_NE(std::string::npos, Take(reason).find("mismatch"));
  // The failed load left an empty document.
  Ref<IXMLDOMNode> none;
  EXPECT_EQ(S_FALSE, doc->get_firstChild(none.put()));
  // A missing file.
  EXPECT_EQ(S_FALSE, doc->load(u"/nonexistent/dir/x.xml", &ok));
  // Fetched again after the load, since the object read before was asked for after the previous
  // one.
  ASSERT_EQ(S_OK, doc->get_parseError(err.put()));
  err->get_errorCode(&code);
  EXPECT_EQ(XML_E_FILE_NOT_FOUND, code);
  // A directory is not a document.
  EXPECT_EQ(S_FALSE, doc->load(u"/tmp", &ok));
  // Success clears the error.
  Load(doc.get(), u"<ok/>");
  ASSERT_EQ(S_OK, doc->get_parseError(err.put()));
  err->get_errorCode(&code);
  // After a good load there is still an error object to get, with code 0.
  EXPECT_EQ(0, code);
}

TEST(XmlDom, UndeclaredPrefixIsAnError) {
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  VARIANT_BOOL ok = VARIANT_TRUE;
  // Well formed as plain XML, but the prefix p is bound nowhere, so a load that follows namespaces
  // has to reject it.
  EXPECT_EQ(S_FALSE, doc->loadXML(u"<p:r/>", &ok));
  Ref<IXMLDOMParseError> err;
  ASSERT_EQ(S_OK, doc->get_parseError(err.put()));
  int32_t code = 0;
  err->get_errorCode(&code);
  EXPECT_NE(0, code);
}

TEST(XmlDom, WhiteSpaceIsDroppedOnlyWhenAsked) {
  for (bool keep : {false, true}) {
    Ref<IXMLDOMDocument> doc;
    ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
    // Set before the load, because it decides which nodes the parser's text turns into.
    ASSERT_EQ(S_OK, doc->put_preserveWhiteSpace(keep ? VARIANT_TRUE : VARIANT_FALSE));
    Load(doc.get(), u"<r>\n  <a/>\n</r>");
    Ref<IXMLDOMElement> r;
    ASSERT_EQ(S_OK, doc->get_documentElement(r.put()));
    Ref<IXMLDOMNodeList> list;
    ASSERT_EQ(S_OK, r->get_childNodes(list.put()));
    int32_t len = 0;
    ASSERT_EQ(S_OK, list->get_length(&len));
    // Kept, the white space before and after the element makes two text nodes, so 3 children;
    // dropped, only the element is left.
    EXPECT_EQ(keep ? 3 : 1, len);
  }
}

TEST(XmlDom, EntityReferencesAreNotFetched) {
  const std::string secret = TempPath("secret.txt");
  {
    // The file really exists, so a parser that fetched x would bring this word into the text, and
    // its absence below means something.
    std::ofstream(secret) << "TOPSECRET";
  }
  const std::u16string text = u"<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + Utf8ToUtf16(secret) +
                              u"\"><!ENTITY y 'inner'>]><r a='&y;'>&x;&y;</r>";
  Ref<IXMLDOMDocument> doc;
  ASSERT_EQ(S_OK, CreateDOMDocument(doc.put()));
  Load(doc.get(), text.c_str());
  Ref<IXMLDOMElement> r;
  ASSERT_EQ(S_OK, doc->get_documentElement(r.put()));
  EXPECT_EQ(std::string::npos, Text(r.get()).find("TOPSECRET"));
  // The entity y is defined inside the document itself and is still replaced by its value.
  EXPECT_EQ("inner", Attr(r.get(), u"a"));
  std::remove(secret.c_str());
}

}  // namespace

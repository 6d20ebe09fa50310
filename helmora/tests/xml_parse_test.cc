/*
 * Checks the element tree that CXMLParse builds from XML: text, attributes, depth, lookups,
 * detaching and freeing. Most tests call ParseDocument with a callback that inspects the closed
 * document element and leaves its findings in the user object. One test sets up the parser by hand
 * to register handlers for inner depths. Callbacks must copy what they need, since the tree is
 * gone when ParseDocument returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "helmora/xml_parse.h"

namespace {

using helmora::CXMLParse;
using helmora::XMLElement;

// Renders a closed document element: name[attr=value,...]{text}(children...); "{}" is the
// empty text, no braces means no text.
std::string Render(const XMLElement* e) {
  std::string s = e->name;
  if (!e->attributes.empty()) {
    s += "[";
    for (size_t i = 0; i < e->attributes.size(); ++i)
      s += (i ? "," : "") + e->attributes[i]->name + "=" + e->attributes[i]->value;
    s += "]";
  }
  // Text is printed ahead of the children wherever it stood in the document, so <a>x<b>y</b>z</a>
  // gives a{z}(b{y}).
  if (e->text) s += "{" + *e->text + "}";
  if (!e->children.empty()) {
    s += "(";
    for (size_t i = 0; i < e->children.size(); ++i) s += (i ? " " : "") + Render(e->children[i].get());
    s += ")";
  }
  return s;
}

// The initial values, no calls, an empty tree and depth -1, remain when the callback never runs.
struct Seen {
  int calls = 0;
  std::string tree;
  int depth = -1;
};

void OnDoc(XMLElement* e, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  seen->tree = Render(e);
  seen->depth = e->depth;
}

// An element keeps only the text between its last inner tag and its own end tag. In <a> <b>1</b>
// <c>2</c> </a> the first two spaces are dropped and a keeps the third. A document that never
// closes its first element gives no callback.
TEST(ElementTree, TextRulesAndShapes) {
  struct Case {
    const char* xml;
    const char* tree;  // empty: the depth-0 callback never runs
  } cases[] = {
      {"<result><code>0</code></result>", "result(code{0})"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><result><code>0</code></result>", "result(code{0})"},
      {"<a>x<b>y</b>z</a>", "a{z}(b{y})"},
      {"<a>x<b/></a>", "a(b{})"},
      {"<a><b/></a>", "a(b)"},
      {"<a>x<b>y</b></a>", "a(b{y})"},
      {"<a> <b>1</b> <c>2</c> </a>", "a{ }(b{1} c{2})"},
      {"<a><b><c>deep</c>tail</b></a>", "a(b{tail}(c{deep}))"},
      {"<a k=\"v\" n=\"&amp;&lt;\"><b p=\"1\"/></a>", "a[k=v,n=&<](b[p=1])"},
      {"<a><![CDATA[<raw>]]></a>", "a{<raw>}"},
      {"<a>&#x4E2D;&#233;</a>", "a{\xE4\xB8\xAD\xC3\xA9}"},
      {"<!-- c --><a><?pi data?>t</a>", "a{t}"},
      {"<a><b>unclosed</a>", ""},
      {"<a><b>cut off</b>", ""},
      {"", ""},
      {"not xml", ""},
      {"<a></a><b></b>", "a"},  // the callback ran before the error
  };
  for (const Case& c : cases) {
    Seen seen;
    int32_t outcome = -1;
    // OnDoc never writes the outcome, so ParseDocument returns its preset 2 for good and broken
    // documents alike.
    EXPECT_EQ(CXMLParse::ParseDocument(c.xml, -1, &OnDoc, &seen, &outcome), 2) << c.xml;
    EXPECT_EQ(seen.tree, c.tree) << c.xml;
    EXPECT_EQ(seen.calls, *c.tree ? 1 : 0) << c.xml;
    if (*c.tree) {
      EXPECT_EQ(seen.depth, 0);
    }
  }
}

void SetOutcome(XMLElement* e, void* user) {
  *static_cast<int32_t*>(user) = CXMLParse::FindChild(e, "ok") ? 3 : 4;
}

// The same integer is passed as user object and as outcome, which lets the callback replace the
// preset 2 with 3 or 4. A length of 8 covers just "<r><ok/>", so r stays open and the 2 remains;
// null text is not parsed at all.
TEST(ElementTree, OutcomeComesFromTheCallbackAndLengthIsHonoured) {
  int32_t outcome = 0;
  EXPECT_EQ(CXMLParse::ParseDocument("<r><ok/></r>", -1, &SetOutcome, &outcome, &outcome), 3);
  EXPECT_EQ(CXMLParse::ParseDocument("<r><no/></r>", -1, &SetOutcome, &outcome, &outcome), 4);
  // Only the given length is parsed: the document is cut before its end tag.
  EXPECT_EQ(CXMLParse::ParseDocument("<r><ok/></r>", 8, &SetOutcome, &outcome, &outcome), 2);
  EXPECT_EQ(CXMLParse::ParseDocument(nullptr, -1, &SetOutcome, &outcome, &outcome), 2);
}

void Check25(XMLElement* e, void* user) {
  auto* ok = static_cast<bool*>(user);
  *ok = e->attributes.size() == 25 && e->children.size() == 25;
  // The loop ends at the first mismatch, because *ok is part of its condition.
  for (size_t i = 0; *ok && i < 25; ++i)
    *ok = e->attributes[i]->name == "a" + std::to_string(i) && e->children[i]->name == "c" + std::to_string(i) &&
          e->children[i]->depth == 1;
}

// The arrays reserve 20 entries at a time, so 25 force a second growth; names and order must
// survive the move to new storage.
TEST(ElementTree, ArraysGrowPastTwoSteps) {
  std::string xml = "<r";
  for (int i = 0; i < 25; ++i) xml += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  xml += ">";
  for (int i = 0; i < 25; ++i) xml += "<c" + std::to_string(i) + "/>";
  xml += "</r>";
  bool ok = false;
  int32_t outcome = 0;
  CXMLParse::ParseDocument(xml.c_str(), -1, &Check25, &ok, &outcome);
  EXPECT_TRUE(ok);
}

TEST(ElementTree, FindIsExactAndNullSafe) {
  // Without this flag the test would pass even if the callback, which holds the other checks,
  // never ran.
  struct Probe {
    bool done = false;
  } probe;
  // Captures nothing, so it converts to a plain function pointer; state can reach it only through
  // user.
  auto cb = [](XMLElement* e, void* user) {
    static_cast<Probe*>(user)->done = true;
    EXPECT_NE(CXMLParse::FindChild(e, "code"), nullptr);
    EXPECT_EQ(CXMLParse::FindChild(e, "Code"), nullptr);
    EXPECT_EQ(CXMLParse::FindChild(e, ""), nullptr);
    EXPECT_EQ(CXMLParse::FindChild(e, nullptr), nullptr);
    EXPECT_EQ(CXMLParse::FindChild(nullptr, "code"), nullptr);
    EXPECT_STREQ(CXMLParse::FindChild(e, "code")->Text(), "first");  // the first of two
    EXPECT_STREQ(CXMLParse::FindAttribute(e, "Host"), "H");
    EXPECT_EQ(CXMLParse::FindAttribute(e, "host"), nullptr);
    EXPECT_EQ(CXMLParse::FindAttribute(nullptr, "Host"), nullptr);
  };
  int32_t outcome = 0;
  CXMLParse::ParseDocument("<r Host=\"H\"><code>first</code><code>second</code></r>", -1, cb, &probe, &outcome);
  EXPECT_TRUE(probe.done);
}

// Below the document element, a handled element is detached and freed once its callback ran.
TEST(ElementTree, HandledInnerElementsAreDetached) {
  CXMLParse p;
  ASSERT_TRUE(p.Create());
  p.InstallHandlers();
  // Expat hands its handlers this pointer, which is how events reach the instance; ParseDocument
  // does the same.
  XML_SetUserData(p.parser(), &p);
  int inner = 0;
  p.RegisterEndHandler(1, [](XMLElement*, void* u) { ++*static_cast<int*>(u); }, &inner);
  p.RegisterEndHandler(2, nullptr, nullptr);  // ignored
  Seen seen;
  p.RegisterEndHandler(0, &OnDoc, &seen);
  const char* xml = "<r><i>1</i><i>2</i><keep><x/></keep></r>";
  ASSERT_EQ(XML_Parse(p.parser(), xml, static_cast<int>(strlen(xml)), 1), XML_STATUS_OK);
  // Both i elements and keep are at depth 1. The x element is at depth 2, where the null callback
  // registered nothing.
  EXPECT_EQ(inner, 3);
  // The children were detached as they closed, so the document callback sees a bare r.
  EXPECT_EQ(seen.tree, "r");
  EXPECT_EQ(p.root().children.size(), 1u);  // the document element stays until ClearTree
  p.ClearTree();
  EXPECT_TRUE(p.root().children.empty());
  EXPECT_EQ(p.ResetParser(nullptr), 1);
}

// None of the 30000 elements closes, so the whole chain is still there at cleanup. Nested
// destructors would need a stack frame or more per level.
TEST(ElementTree, DeepNestingIsFreedWithoutRecursion) {
  std::string xml;
  for (int i = 0; i < 30000; ++i) xml += "<a>";
  Seen seen;
  int32_t outcome = 0;
  EXPECT_EQ(CXMLParse::ParseDocument(xml.c_str(), -1, &OnDoc, &seen, &outcome), 2);
}

}  // namespace

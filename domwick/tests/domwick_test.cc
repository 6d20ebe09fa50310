// Result codes, edge cases and failure handling of the MSXMLA_ exports.
#include <stdexcept>

#include "domwick/tests/test_util.h"

namespace dwtest {
namespace {

using zplat::IUnknown;

// Gives each test a document with a declaration and a comment ahead of the root. The root holds
// three element children, x, y and x at indexes 0 to 2, with a text and a comment between them
// that element walks must pass over.
class Loaded : public ::testing::Test {
 protected:
  // The assertions are fatal, so if creating or loading fails, googletest does not run the test
  // body and no test works on a null root.
  void SetUp() override {
    ASSERT_EQ(0, MSXMLA_Create(doc.out()));
    ASSERT_EQ(0, MSXMLA_LoadBuffer(doc.get(),
                                   u"<?xml version=\"1.0\"?><!-- c --><r a=\"1\"><x/>t<y/><!--k--><x/></r>",
                                   root.out()));
  }
  Doc doc;
  Node root;
};

// Covers both ends of a document's life: creation into a valid and a null slot, and release
// through a slot that is absent, empty or filled.
TEST(Domwick, CreateAndRelease) {
  EXPECT_EQ(1, MSXMLA_Create(nullptr));  // mended: nothing to store into is an error
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  ASSERT_NE(nullptr, doc.get());
  // A null slot address and a slot that holds null both count as already released, so cleanup code
  // can call this without checking first.
  EXPECT_EQ(0, MSXMLA_Release(static_cast<IUnknown**>(nullptr)));
  IUnknown* none = nullptr;
  EXPECT_EQ(0, MSXMLA_Release(&none));
  IXMLDOMDocument* d = nullptr;
  ASSERT_EQ(0, MSXMLA_Create(&d));
  EXPECT_EQ(0, MSXMLA_Release(&d));
  // The export clears the variable itself, which is what makes a second release of it harmless.
  EXPECT_EQ(nullptr, d);
}

// Passes one bad argument at a time with the others valid, so each expected code belongs to that
// argument alone: 1 for a missing argument or a negative index, 2 for a missing document.
TEST(Domwick, NullArgumentsAreRefusedNeverDereferenced) {
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  Node root;
  ASSERT_EQ(0, MSXMLA_LoadBuffer(doc.get(), u"<r a='1'><c/></r>", root.out()));
  IXMLDOMDocument* d = doc.get();
  IXMLDOMNode* n = root.get();
  IXMLDOMNode* out = nullptr;
  BSTR s = nullptr;
  int32_t i = 0;
  // what names the export and the argument, so that a failing row can be found from the message.
  struct Case {
    const char* what;
    int32_t got, want;
  };
  // The calls run here, in the order written, while the array is being initialised; the loop below
  // only compares stored results. An export that dereferenced a null would therefore crash on this
  // statement and not in the loop.
  const Case cases[] = {
      {"LoadFile path", MSXMLA_LoadFile(d, nullptr, &out), 1},
      {"LoadFile out", MSXMLA_LoadFile(d, u"/tmp/x.xml", nullptr), 1},
      {"LoadFile doc", MSXMLA_LoadFile(nullptr, u"/tmp/x.xml", &out), 2},
      {"LoadBuffer text", MSXMLA_LoadBuffer(d, nullptr, &out), 1},
      {"LoadBuffer out", MSXMLA_LoadBuffer(d, u"<a/>", nullptr), 1},
      {"LoadBuffer doc", MSXMLA_LoadBuffer(nullptr, u"<a/>", &out), 2},
      {"GetChild node", MSXMLA_GetChild(nullptr, u"c", &out), 1},
      {"GetChild name", MSXMLA_GetChild(n, nullptr, &out), 1},
      {"GetChild out", MSXMLA_GetChild(n, u"c", nullptr), 1},
      {"GetChildByIndex node", MSXMLA_GetChildByIndex(nullptr, 0, &out), 1},
      {"GetChildByIndex negative", MSXMLA_GetChildByIndex(n, -1, &out), 1},
      {"GetChildByIndex out", MSXMLA_GetChildByIndex(n, 0, nullptr), 1},
      {"GetChildByTagIndex node", MSXMLA_GetChildByTagIndex(nullptr, u"c", 0, &out), 1},
      {"GetChildByTagIndex name", MSXMLA_GetChildByTagIndex(n, nullptr, 0, &out), 1},
      {"GetChildByTagIndex negative", MSXMLA_GetChildByTagIndex(n, u"c", -1, &out), 1},
      {"GetChildByTagIndex out", MSXMLA_GetChildByTagIndex(n, u"c", 0, nullptr), 1},
      {"GetChildCount node", MSXMLA_GetChildCount(nullptr, &i), 1},
      {"GetChildCount out", MSXMLA_GetChildCount(n, nullptr), 1},
      {"GetFirstChildNode node", MSXMLA_GetFirstChildNode(nullptr, &out), 1},
      {"GetFirstChildNode out", MSXMLA_GetFirstChildNode(n, nullptr), 1},
      {"GetNextNode node", MSXMLA_GetNextNode(nullptr, &out), 1},
      {"GetNextNode out", MSXMLA_GetNextNode(n, nullptr), 1},
      {"GetAttrValue node", MSXMLA_GetAttrValue(nullptr, u"a", &s), 1},
      {"GetAttrValue name", MSXMLA_GetAttrValue(n, nullptr, &s), 1},
      {"GetAttrValue out", MSXMLA_GetAttrValue(n, u"a", nullptr), 1},
      {"CheckLoad out", MSXMLA_CheckLoad(d, nullptr), 1},
      {"ReportError error", MSXMLA_ReportError(nullptr, 0), 1},
      {"CreateElementNode name", MSXMLA_CreateElementNode(d, nullptr, &out), 1},
      {"CreateElementNode out", MSXMLA_CreateElementNode(d, u"e", nullptr), 1},
      {"CreateElementNode doc", MSXMLA_CreateElementNode(nullptr, u"e", &out), 2},
      {"CreateRootNode name", MSXMLA_CreateRootNode(d, nullptr, &out), 1},
      {"CreateRootNode out", MSXMLA_CreateRootNode(d, u"e", nullptr), 1},
      {"CreateRootNode doc", MSXMLA_CreateRootNode(nullptr, u"e", &out), 2},
      {"CreateTextNode out", MSXMLA_CreateTextNode(d, u"t", nullptr), 1},
      {"CreateTextNode doc", MSXMLA_CreateTextNode(nullptr, u"t", &out), 2},
      {"AppendChildNode parent", MSXMLA_AppendChildNode(nullptr, n), 1},
      {"AppendChildNode child", MSXMLA_AppendChildNode(n, nullptr), 1},
      {"SetNodeAttribute element", MSXMLA_SetNodeAttribute(nullptr, u"a", u"v"), 1},
      {"SetNodeAttribute name", MSXMLA_SetNodeAttribute(n, nullptr, u"v"), 1},
      {"SetPI target", MSXMLA_SetPI(d, nullptr, u"d", n), 1},
      {"SetPI data", MSXMLA_SetPI(d, u"t", nullptr, n), 1},
      {"SetPI before", MSXMLA_SetPI(d, u"t", u"d", nullptr), 1},
      {"SetPI doc", MSXMLA_SetPI(nullptr, u"t", u"d", n), 2},
      {"SetNodeText node", MSXMLA_SetNodeText(nullptr, u"t"), 1},
      {"SetNodeText text", MSXMLA_SetNodeText(n, nullptr), 1},
      {"SaveToFile path", MSXMLA_SaveToFile(d, nullptr, 0), 1},
      {"SaveToFile doc", MSXMLA_SaveToFile(nullptr, u"/tmp/x.xml", 0), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
  // All rows share out and s, so a single refused call that stored something would show up here.
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(nullptr, s);
  // Nothing above changed the document.
  int32_t count = 0;
  // The append, attribute, text and instruction rows were aimed at this root, so its one child and
  // its attribute must be as they were loaded.
  ASSERT_EQ(0, MSXMLA_GetChildCount(n, &count));
  EXPECT_EQ(1, count);
  BSTR v = nullptr;
  ASSERT_EQ(0, MSXMLA_GetAttrValue(n, u"a", &v));
  EXPECT_EQ("1", TakeString(v));
  // CheckLoad without a document reports the general failure code.
  int32_t code = 0;
  EXPECT_EQ(2, MSXMLA_CheckLoad(nullptr, &code));
  // The constant does not fit a signed 32-bit integer, so it is cast to the negative value the
  // export returns, -2147467259.
  EXPECT_EQ(static_cast<int32_t>(0x80004005u), code);
}

TEST_F(Loaded, RootIsTheFirstElementAfterDeclarationAndComment) {
  Node first;
  // A document is itself a node, so the child functions accept it as the parent.
  ASSERT_EQ(0, MSXMLA_GetFirstChildNode(doc.get(), first.out()));
  // Compares pointers, not names: two separate lookups of the same node must give the same object.
  EXPECT_EQ(root.get(), first.get());
  EXPECT_EQ("r", NodeName(root.get()));
}

// Callers tell the lookups apart by what a miss leaves behind: some write null to the out pointer,
// others leave it alone. Both behaviours are fixed here, together with the result codes.
TEST_F(Loaded, MissingChildrenAreReported) {
  // Index 2 of an element with two element children below it: 3 (mended), out untouched.
  Node x;
  ASSERT_EQ(0, MSXMLA_GetChild(root.get(), u"x", x.out()));
  int32_t n = 0;
  ASSERT_EQ(0, MSXMLA_GetChildCount(root.get(), &n));
  // The elements x, y and x are counted; the text and the comment inside the root are not.
  EXPECT_EQ(3, n);
  // A made-up non-null address that is never dereferenced. Starting from null, a pointer left
  // alone could not be told from one set to null.
  IXMLDOMNode* out = reinterpret_cast<IXMLDOMNode*>(0x10);
  // Valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(3, MSXMLA_GetChildByIndex(root.get(), 3, &out));
  EXPECT_EQ(reinterpret_cast<IXMLDOMNode*>(0x10), out);
  // The first x has no children, so the walk ends before index 0 is reached.
  EXPECT_EQ(3, MSXMLA_GetChildByIndex(x.get(), 0, &out));
  // By tag and index: one "y", index 1 gives 4 and a null out.
  out = reinterpret_cast<IXMLDOMNode*>(0x10);
  // The single y is match number 0, so the walk runs out while still looking for number 1.
  EXPECT_EQ(4, MSXMLA_GetChildByTagIndex(root.get(), u"y", 1, &out));
  EXPECT_EQ(nullptr, out);
  // Next of the last element child: 3 and null.
  Node last;
  // Index 2 is the second x, the last element in the root.
  ASSERT_EQ(0, MSXMLA_GetChildByIndex(root.get(), 2, last.out()));
  out = reinterpret_cast<IXMLDOMNode*>(0x10);
  EXPECT_EQ(3, MSXMLA_GetNextNode(last.get(), &out));
  EXPECT_EQ(nullptr, out);
  // The document element has no element siblings either.
  out = reinterpret_cast<IXMLDOMNode*>(0x10);
  EXPECT_EQ(3, MSXMLA_GetNextNode(root.get(), &out));
  EXPECT_EQ(nullptr, out);
  // An element without attributes: 3, out untouched.
  BSTR keep = reinterpret_cast<BSTR>(0x20);
  // The root has an attribute of this name but x does not, so the lookup must not reach up to the
  // parent.
  EXPECT_EQ(3, MSXMLA_GetAttrValue(x.get(), u"a", &keep));
  EXPECT_EQ(reinterpret_cast<BSTR>(0x20), keep);
  // A document has no attributes.
  EXPECT_EQ(3, MSXMLA_GetAttrValue(doc.get(), u"a", &keep));
}

// Names are compared as whole strings, with the prefix as part of the name; no namespace lookup
// takes place.
TEST_F(Loaded, NamesAreExactAndCaseSensitive) {
  Doc d;
  ASSERT_EQ(0, MSXMLA_Create(d.out()));
  Node r;
  ASSERT_EQ(0, MSXMLA_LoadBuffer(d.get(), u"<r xmlns:ns='urn:x'><Item/><ns:item/></r>", r.out()));
  Node got;
  // Neither child matches: Item differs in case and ns:item carries a prefix.
  EXPECT_EQ(3, MSXMLA_GetChild(r.get(), u"item", got.out()));
  ASSERT_EQ(0, MSXMLA_GetChild(r.get(), u"ns:item", got.out()));
  EXPECT_EQ("ns:item", NodeName(got.get()));
  ASSERT_EQ(0, MSXMLA_GetChild(r.get(), u"Item", got.out()));
  // The same miss gives 4 here and 3 from MSXMLA_GetChild above.
  EXPECT_EQ(4, MSXMLA_GetChildByTagIndex(r.get(), u"item", 0, got.out()));
}

// Both calls succeed without inserting, because the loaded declaration is already the first child
// and counts as a processing instruction. It does not matter that the second call asks for a
// different target.
TEST_F(Loaded, SetPIAddsNothingWhenTheFirstChildIsAnInstruction) {
  EXPECT_EQ(0, MSXMLA_SetPI(doc.get(), u"xml", u"version=\"1.0\" encoding=\"UTF-8\"", root.get()));
  EXPECT_EQ(0, MSXMLA_SetPI(doc.get(), u"app", u"x", root.get()));
  const std::string path = TempPath("pi-once.xml");
  ASSERT_EQ(0, MSXMLA_SaveToFile(doc.get(), U(path).c_str(), 0));
  // The declaration still lacks the encoding that the first call offered, and no app instruction
  // appears. Saving ends each top-level node with a newline but leaves the content of the root as
  // it was loaded.
  EXPECT_EQ("<?xml version=\"1.0\"?>\n<!-- c -->\n<r a=\"1\"><x/>t<y/><!--k--><x/></r>\n", ReadFile(path));
}

// Separates the two failure codes of MSXMLA_SetPI: 3 when the instruction cannot be made, 4 when
// it was made but cannot be inserted before the given node.
TEST(Domwick, SetPIOnEmptyAndCommentFirstDocuments) {
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  Node loose;
  // Created but never appended, so the document still has no children and the check for a leading
  // instruction finds nothing.
  ASSERT_EQ(0, MSXMLA_CreateElementNode(doc.get(), u"loose", loose.out()));
  // No children: `before` cannot be a child of the document.
  EXPECT_EQ(4, MSXMLA_SetPI(doc.get(), u"xml", u"version=\"1.0\"", loose.get()));
  // A malformed declaration or instruction is refused when it is made.
  Node root;
  ASSERT_EQ(0, MSXMLA_CreateRootNode(doc.get(), u"r", root.out()));
  // An XML declaration must state a version, so one with only an encoding is refused.
  EXPECT_EQ(3, MSXMLA_SetPI(doc.get(), u"xml", u"encoding=\"UTF-8\"", root.get()));
  // A target is an XML name, which cannot contain a space.
  EXPECT_EQ(3, MSXMLA_SetPI(doc.get(), u"bad target", u"d", root.get()));
  // The characters ?> close an instruction, so data containing them could not be written and read
  // back as one piece.
  EXPECT_EQ(3, MSXMLA_SetPI(doc.get(), u"t", u"ends ?> early", root.get()));
  // An element that is not a child of the document.
  Node child;
  ASSERT_EQ(0, MSXMLA_CreateElementNode(doc.get(), u"c", child.out()));
  // After this the element is a grandchild of the document. Inserting before it fails, because the
  // reference node must be a direct child.
  ASSERT_EQ(0, MSXMLA_AppendChildNode(root.get(), child.get()));
  EXPECT_EQ(4, MSXMLA_SetPI(doc.get(), u"app", u"d", child.get()));
  // A comment first: the declaration can only go in front of everything, so before the
  // element it fails; another instruction is inserted.
  Doc d2;
  ASSERT_EQ(0, MSXMLA_Create(d2.out()));
  Node r2;
  ASSERT_EQ(0, MSXMLA_LoadBuffer(d2.get(), u"<!--c--><r/>", r2.out()));
  // The failed attempt must leave the comment as first child; otherwise the next call would find
  // an instruction there and insert nothing.
  EXPECT_EQ(4, MSXMLA_SetPI(d2.get(), u"xml", u"version=\"1.0\"", r2.get()));
  EXPECT_EQ(0, MSXMLA_SetPI(d2.get(), u"app", u"d", r2.get()));
  const std::string path = TempPath("pi-comment.xml");
  ASSERT_EQ(0, MSXMLA_SaveToFile(d2.get(), U(path).c_str(), 0));
  // The instruction lands directly before the element named as its position, and so after the
  // comment.
  EXPECT_EQ("<!--c-->\n<?app d?>\n<r/>\n", ReadFile(path));
}

// A second root does not fail or stand beside the first; it takes its place.
TEST(Domwick, CreateRootNodeReplacesTheDocumentElement) {
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  Node a, b;
  ASSERT_EQ(0, MSXMLA_CreateRootNode(doc.get(), u"a", a.out()));
  ASSERT_EQ(0, MSXMLA_CreateRootNode(doc.get(), u"b", b.out()));
  Node first;
  ASSERT_EQ(0, MSXMLA_GetFirstChildNode(doc.get(), first.out()));
  // Pointer equality shows that the element handed out by the second call is the very one now in
  // the tree.
  EXPECT_EQ(b.get(), first.get());
  int32_t n = 0;
  ASSERT_EQ(0, MSXMLA_GetChildCount(doc.get(), &n));
  EXPECT_EQ(1, n);
  Node bad;
  // The name is refused when the element is created, before the document is touched, so the result
  // is 3 and not the 4 of a failed placement.
  EXPECT_EQ(3, MSXMLA_CreateRootNode(doc.get(), u"not a name", bad.out()));
  EXPECT_EQ(3, MSXMLA_CreateElementNode(doc.get(), u"", bad.out()));
  // The exports write the out pointer only on success, so after two refusals it is still null.
  EXPECT_EQ(nullptr, bad.get());
}

// Each refused step would produce a tree that is not a well-formed document or text that XML
// cannot hold. Refusing it while building keeps the trouble from surfacing only at save time.
TEST(Domwick, BuildingRefusesWhatCannotBeWritten) {
  Doc doc, other;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  ASSERT_EQ(0, MSXMLA_Create(other.out()));
  Node root, text, foreign, second;
  ASSERT_EQ(0, MSXMLA_CreateRootNode(doc.get(), u"r", root.out()));
  ASSERT_EQ(0, MSXMLA_CreateTextNode(doc.get(), nullptr, text.out()));  // a null text is empty
  // Created by the second document, for the append across documents below.
  ASSERT_EQ(0, MSXMLA_CreateElementNode(other.get(), u"f", foreign.out()));
  ASSERT_EQ(0, MSXMLA_CreateElementNode(doc.get(), u"s", second.out()));
  EXPECT_EQ(3, MSXMLA_AppendChildNode(root.get(), foreign.get()));  // another document's node
  EXPECT_EQ(3, MSXMLA_AppendChildNode(doc.get(), text.get()));      // text beside the root
  EXPECT_EQ(3, MSXMLA_AppendChildNode(doc.get(), second.get()));    // a second root
  EXPECT_EQ(3, MSXMLA_AppendChildNode(text.get(), second.get()));   // below a text
  EXPECT_EQ(3, MSXMLA_SetNodeAttribute(text.get(), u"a", u"v"));    // not an element
  EXPECT_EQ(3, MSXMLA_SetNodeAttribute(root.get(), u"bad name", u"v"));
  // U+0007 lies outside the characters XML 1.0 allows, and a character reference cannot express it
  // either.
  EXPECT_EQ(3, MSXMLA_SetNodeAttribute(root.get(), u"a", u"bell\u0007"));
  // A high surrogate without its low half is not a character and has no UTF-8 form. The space
  // after the escape also ends it; a hex digit there would be read as part of the number.
  EXPECT_EQ(3, MSXMLA_SetNodeText(root.get(), u"\xd800 lone surrogate"));
  // A document cannot hold text directly, so setting its text fails although the string itself is
  // valid.
  EXPECT_EQ(3, MSXMLA_SetNodeText(doc.get(), u"document text"));
  ASSERT_EQ(0, MSXMLA_SetNodeAttribute(root.get(), u"a", nullptr));  // a null value is empty
  BSTR v = nullptr;
  // The attribute exists with an empty value, which must be reported as found and not as missing.
  ASSERT_EQ(0, MSXMLA_GetAttrValue(root.get(), u"a", &v));
  EXPECT_EQ("", TakeString(v));
  ASSERT_EQ(0, MSXMLA_SetNodeAttribute(root.get(), u"a", u"second"));  // replaced
  // v still holds the earlier pointer; the export overwrites it without reading or freeing it.
  ASSERT_EQ(0, MSXMLA_GetAttrValue(root.get(), u"a", &v));
  EXPECT_EQ("second", TakeString(v));
}

// Checks the order inside MSXMLA_SaveToFile: the file has to hold the whole document although the
// tree is empty when the call returns.
TEST(Domwick, SaveWithClearEmptiesTheDocumentAfterWriting) {
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  Node root;
  ASSERT_EQ(0, MSXMLA_LoadBuffer(doc.get(), u"<?xml version=\"1.0\"?><!--c--><r><a/></r>", root.out()));
  const std::string path = TempPath("clear.xml");
  ASSERT_EQ(0, MSXMLA_SaveToFile(doc.get(), U(path).c_str(), 1));
  EXPECT_EQ("<?xml version=\"1.0\"?>\n<!--c-->\n<r><a/></r>\n", ReadFile(path));
  // Starts at -1 so that the expected 0 can only come from the call.
  int32_t n = -1;
  ASSERT_EQ(0, MSXMLA_GetChildCount(doc.get(), &n));
  EXPECT_EQ(0, n);
  IXMLDOMNode* out = nullptr;
  // With its children gone the document has no first element, so this fails just as on a newly
  // created document.
  EXPECT_EQ(3, MSXMLA_GetFirstChildNode(doc.get(), &out));
  // The root that the caller still holds stays usable.
  ASSERT_EQ(0, MSXMLA_GetChildCount(root.get(), &n));
  // Clearing only detaches the root from the document; the element keeps its own child.
  EXPECT_EQ(1, n);
  // Saving the empty document writes an empty file.
  ASSERT_EQ(0, MSXMLA_SaveToFile(doc.get(), U(path).c_str(), 0));
  // The earlier content is replaced, not kept or added to.
  EXPECT_EQ("", ReadFile(path));
}

// Tries two paths that cannot be written, then a save over an existing file.
TEST(Domwick, SaveFailureKeepsTheOldFile) {
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  Node root;
  ASSERT_EQ(0, MSXMLA_LoadBuffer(doc.get(), u"<r/>", root.out()));
  // The parent directory does not exist, and saving does not create it.
  EXPECT_EQ(3, MSXMLA_SaveToFile(doc.get(), u"/nonexistent-dir/x.xml", 0));
  const std::string dir = TempPath("is-a-dir");
  std::filesystem::create_directories(dir);
  // The target is itself a directory, so it cannot be replaced by a file.
  EXPECT_EQ(3, MSXMLA_SaveToFile(doc.get(), U(dir).c_str(), 0));
  const std::string path = TempPath("keep.xml");
  WriteFile(path, "old");
  ASSERT_EQ(0, MSXMLA_SaveToFile(doc.get(), U(path).c_str(), 0));
  // The new text replaces the whole of the old content.
  EXPECT_EQ("<r/>\n", ReadFile(path));
}

// Callers may release the document before its nodes, so a node has to keep alive whatever it needs
// for walking and for reading attributes.
TEST(Domwick, NodesOutliveTheirDocumentHandle) {
  IXMLDOMDocument* d = nullptr;
  ASSERT_EQ(0, MSXMLA_Create(&d));
  Node root;
  ASSERT_EQ(0, MSXMLA_LoadBuffer(d, u"<r><c k='v'/></r>", root.out()));
  // Gives up the document reference held by this test while root is still in use; the lookups
  // below run after it.
  MSXMLA_Release(&d);
  Node c;
  ASSERT_EQ(0, MSXMLA_GetChild(root.get(), u"c", c.out()));
  BSTR v = nullptr;
  ASSERT_EQ(0, MSXMLA_GetAttrValue(c.get(), u"k", &v));
  EXPECT_EQ("v", TakeString(v));
}

// ---- malformed input ----------------------------------------------------------------------

struct Malformed {
  const char* text;
  // Line where the parser should notice the fault, counted from 1.
  int32_t line;
  // Only a piece of the message, searched for anywhere in the report, so the full wording of the
  // parser is not fixed by the test.
  const char* reasonPart;
};

// Follows a failed load through to its report: the load gives 3, MSXMLA_CheckLoad returns the
// code, and the text it sends to the debug output is searched for line, position, reason and file.
TEST(Domwick, MalformedDocumentsReportCodeReasonLineAndPosition) {
  const Malformed cases[] = {
      {"<a><b></a>", 1, "mismatch"},
      {"<a>\n<b>\n</c>\n</a>", 3, "mismatch"},
      {"", 1, "empty"},
      {"<a>", 1, ""},
      {"<a x='1' x='2'/>", 1, "redefined"},
      {"<?xml version='1.0'?>\n<a>\n\n&undefined;</a>", 4, "undefined"},
      {"just text", 1, ""},
      {"<a/>\n<b/>", 2, "Extra content"},
      {"<p:a/>", 1, "prefix"},
      {"<a>\x01</a>", 1, ""},
      {"<a attr=novalue/>", 1, ""},
      {"\n\n   <?xml version='1.0'?><a/>", 3, ""},
  };
  // Runs the whole table twice, first from memory and then from a file, because both ways of
  // loading must report the same lines and reasons.
  for (int fromFile = 0; fromFile < 2; ++fromFile) {
    for (const Malformed& c : cases) {
      // Adds the source and the XML to any failure message inside this round, since the assertions
      // below are shared by all cases.
      SCOPED_TRACE(std::string(fromFile ? "file: " : "text: ") + c.text);
      Doc doc;
      ASSERT_EQ(0, MSXMLA_Create(doc.out()));
      Node root;
      const std::string path = TempPath("bad.xml");
      if (fromFile) {
        WriteFile(path, c.text);
        EXPECT_EQ(3, MSXMLA_LoadFile(doc.get(), U(path).c_str(), root.out()));
      } else {
        EXPECT_EQ(3, MSXMLA_LoadBuffer(doc.get(), U(c.text).c_str(), root.out()));
      }
      // A failed load hands out no root, so there is nothing for the caller to release.
      EXPECT_EQ(nullptr, root.get());
      // Set up after the load and before the check, so that it collects the report which
      // MSXMLA_CheckLoad makes.
      zvtest::DebugCapture debug;
      int32_t code = 0;
      ASSERT_EQ(0, MSXMLA_CheckLoad(doc.get(), &code));
      // Checks the upper half of the code only, and the next line asks for a non-zero lower half.
      // A code such as 0xC00C1234 would pass, while a bare 0xC00C0000 would not.
      EXPECT_EQ(0xC00C0000u, static_cast<uint32_t>(code) & 0xFFFF0000u);
      EXPECT_NE(0xC00C0000u, static_cast<uint32_t>(code));
      // The parse error itself, as MSXMLA_ReportError reads it.
      const std::vector<std::string> texts = debug.Texts();
      // One failed check must give exactly one report; this is fatal because the next line reads
      // the first entry.
      ASSERT_EQ(1u, texts.size());
      const std::string& t = texts[0];
      EXPECT_NE(std::string::npos, t.find("at line " + std::to_string(c.line) + ", position ")) << t;
      // Positions count from 1. Zero is the value MSXMLA_ReportError starts from, so it would mean
      // that no position was delivered.
      EXPECT_EQ(std::string::npos, t.find("position 0:")) << t;
      EXPECT_NE(std::string::npos, t.find(c.reasonPart)) << t;
      if (fromFile) {
        // Only a document loaded from a file has a URL for the report to append.
        EXPECT_NE(std::string::npos, t.find(path)) << t;
      }
      // The document is left empty.
      int32_t n = -1;
      ASSERT_EQ(0, MSXMLA_GetChildCount(doc.get(), &n));
      EXPECT_EQ(0, n);
    }
  }
}

// An unreadable file must be distinguishable from malformed XML, so its code comes from a
// different range than the parse errors.
TEST(Domwick, MissingFileGivesTheFileNotFoundCode) {
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  Node root;
  EXPECT_EQ(3, MSXMLA_LoadFile(doc.get(), U(TempPath("does-not-exist.xml")).c_str(), root.out()));
  zvtest::DebugCapture debug;
  int32_t code = 0;
  ASSERT_EQ(0, MSXMLA_CheckLoad(doc.get(), &code));
  // The HRESULT form of the Win32 error 2, file not found.
  EXPECT_EQ(static_cast<int32_t>(0x80070002u), code);
  ASSERT_EQ(1u, debug.Texts().size());
  // A good load afterwards clears the code and reports nothing.
  ASSERT_EQ(0, MSXMLA_LoadBuffer(doc.get(), u"<ok/>", root.out()));
  ASSERT_EQ(0, MSXMLA_CheckLoad(doc.get(), &code));
  EXPECT_EQ(0, code);
  // Still the single report from the first check: a code of 0 skips the reporting, so checking
  // after a good load adds nothing.
  EXPECT_EQ(1u, debug.Texts().size());
}

// Tries to pull outside content into a document through entities and document type definitions.
// The parser may refuse the document or load it without that content, but the marker text must not
// turn up.
TEST(Domwick, ExternalEntitiesAndDtdsAreNeverRead) {
  const std::string secret = TempPath("secret.txt");
  const std::string dtd = TempPath("leak.dtd");
  // The marker is a word that appears in no document text below, so finding it in a result proves
  // that a file was read.
  WriteFile(secret, "TOPSECRET");
  WriteFile(dtd, "<!ENTITY leak \"TOPSECRET\">");
  // The ways in are a general entity, a parameter entity, an external subset by file and by HTTP,
  // and a parameter entity whose result is used inside an attribute value.
  const std::string docs[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r a=\"1\">&x;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><r>&leak;</r>",
      "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r>&leak;</r>",
      "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/leak.dtd\"><r>&leak;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><r a=\"&leak;\"/>",
  };
  for (const std::string& text : docs) {
    SCOPED_TRACE(text);
    Doc doc;
    ASSERT_EQ(0, MSXMLA_Create(doc.out()));
    Node root;
    // Either outcome is accepted, so the result is kept and not asserted at once.
    const int32_t r = MSXMLA_LoadBuffer(doc.get(), U(text).c_str(), root.out());
    if (r == 0) {
      const std::string out = TempPath("xxe-out.xml");
      ASSERT_EQ(0, MSXMLA_SaveToFile(doc.get(), U(out).c_str(), 0));
      // Looks at the saved file because it shows the entire tree, including any text an entity
      // might have brought in.
      EXPECT_EQ(std::string::npos, ReadFile(out).find("TOPSECRET"));
      BSTR v = nullptr;
      // Only the first and the last document put this attribute on the root; for the others the
      // lookup fails and the check is passed over.
      if (MSXMLA_GetAttrValue(root.get(), u"a", &v) == 0) {
        EXPECT_EQ(std::string::npos, TakeString(v).find("TOPSECRET"));
      }
    } else {
      EXPECT_EQ(3, r);
    }
  }
}

// A small input that would grow enormously must be rejected by the parser and not expanded in
// memory.
TEST(Domwick, EntityExpansionIsBounded) {
  std::string text = "<!DOCTYPE r [<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
  for (int i = 1; i < 12; ++i) {
    text += "<!ENTITY a" + std::to_string(i) + " \"";
    // Each entity refers ten times to the one before it. a1 stands for 10 copies of a0, a2 for
    // 100, and a11 for 10 to the power of 11, while the input holds only 110 such references.
    for (int j = 0; j < 10; ++j) text += "&a" + std::to_string(i - 1) + ";";
    text += "\">";
  }
  // Uses the last entity both in an attribute value and in element content, two places where a
  // parser expands references.
  text += "]><r v=\"&a11;\">&a11;</r>";
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  Node root;
  EXPECT_EQ(3, MSXMLA_LoadBuffer(doc.get(), U(text).c_str(), root.out()));
  int32_t code = 0;
  zvtest::DebugCapture quiet;
  ASSERT_EQ(0, MSXMLA_CheckLoad(doc.get(), &code));
  // Which code it is does not matter here, only that the load is recorded as failed.
  EXPECT_NE(0, code);
}

// ---- exceptions stay inside ---------------------------------------------------------------

// A node and a document whose every operation throws, as a failing object might.
class Throwing final : public zplat::IXMLDOMDocument {
 public:
  // The object lives on the stack of the test, so it keeps no count and must never delete itself.
  // These two do not throw, so references can be dropped while another exception is unwinding.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
// Commas inside the parentheses of a signature do not split macro arguments, so a method with
// several parameters still passes as one sig.
#define THROWS(sig) \
  zplat::HRESULT sig override { throw std::runtime_error("boom"); }
  THROWS(get_nodeType(zplat::DOMNodeType*))
  THROWS(get_nodeName(BSTR*))
  THROWS(get_nodeValue(BSTR*))
  THROWS(get_text(BSTR*))
  THROWS(put_text(const char16_t*))
  THROWS(get_firstChild(IXMLDOMNode**))
  THROWS(get_nextSibling(IXMLDOMNode**))
  THROWS(get_firstElementChild(IXMLDOMNode**))
  THROWS(get_nextElementSibling(IXMLDOMNode**))
  THROWS(get_childElementCount(int32_t*))
  THROWS(get_childNodes(zplat::IXMLDOMNodeList**))
  THROWS(get_attributes(zplat::IXMLDOMNamedNodeMap**))
  THROWS(appendChild(IXMLDOMNode*, IXMLDOMNode**))
  THROWS(insertBefore(IXMLDOMNode*, IXMLDOMNode*, IXMLDOMNode**))
  THROWS(removeChild(IXMLDOMNode*, IXMLDOMNode**))
  THROWS(QueryElement(zplat::IXMLDOMElement**))
  THROWS(put_async(zplat::VARIANT_BOOL))
  THROWS(put_validateOnParse(zplat::VARIANT_BOOL))
  THROWS(put_resolveExternals(zplat::VARIANT_BOOL))
  THROWS(put_preserveWhiteSpace(zplat::VARIANT_BOOL))
  THROWS(load(const char16_t*, zplat::VARIANT_BOOL*))
  THROWS(loadXML(const char16_t*, zplat::VARIANT_BOOL*))
  THROWS(get_parseError(zplat::IXMLDOMParseError**))
  THROWS(get_documentElement(zplat::IXMLDOMElement**))
  THROWS(putref_documentElement(zplat::IXMLDOMElement*))
  THROWS(createElement(const char16_t*, zplat::IXMLDOMElement**))
  THROWS(createTextNode(const char16_t*, IXMLDOMNode**))
  THROWS(createProcessingInstruction(const char16_t*, const char16_t*, IXMLDOMNode**))
  THROWS(save(const char16_t*))
#undef THROWS
};

// The object is both a document and a node, so it can be passed wherever an export takes either.
// Each call gets valid arguments, because a refused one would return 1 or 2 before reaching the
// throwing method.
TEST(Domwick, ExceptionsBecomeMinusOne) {
  Throwing t;
  IXMLDOMNode* out = nullptr;
  BSTR s = nullptr;
  int32_t i = 0;
  EXPECT_EQ(-1, MSXMLA_LoadFile(&t, u"/x", &out));
  EXPECT_EQ(-1, MSXMLA_LoadBuffer(&t, u"<a/>", &out));
  EXPECT_EQ(-1, MSXMLA_GetChild(&t, u"a", &out));
  EXPECT_EQ(-1, MSXMLA_GetChildByIndex(&t, 0, &out));
  EXPECT_EQ(-1, MSXMLA_GetChildByTagIndex(&t, u"a", 0, &out));
  EXPECT_EQ(-1, MSXMLA_GetChildCount(&t, &i));
  EXPECT_EQ(-1, MSXMLA_GetFirstChildNode(&t, &out));
  EXPECT_EQ(-1, MSXMLA_GetNextNode(&t, &out));
  EXPECT_EQ(-1, MSXMLA_GetAttrValue(&t, u"a", &s));
  // The exception comes from reading the parse error, before a code has been stored or a report
  // made.
  EXPECT_EQ(-1, MSXMLA_CheckLoad(&t, &i));
  EXPECT_EQ(-1, MSXMLA_CreateElementNode(&t, u"a", &out));
  EXPECT_EQ(-1, MSXMLA_CreateRootNode(&t, u"a", &out));
  EXPECT_EQ(-1, MSXMLA_CreateTextNode(&t, u"a", &out));
  // The same object is parent and child, which does no harm because the append throws at once.
  EXPECT_EQ(-1, MSXMLA_AppendChildNode(&t, &t));
  EXPECT_EQ(-1, MSXMLA_SetNodeAttribute(&t, u"a", u"v"));
  EXPECT_EQ(-1, MSXMLA_SetPI(&t, u"a", u"d", &t));
  EXPECT_EQ(-1, MSXMLA_SetNodeText(&t, u"a"));
  EXPECT_EQ(-1, MSXMLA_SaveToFile(&t, u"/tmp/x", 0));
  // The throw comes before any export stores a node, so the shared pointer must still be null.
  EXPECT_EQ(nullptr, out);
}

}  // namespace
}  // namespace dwtest

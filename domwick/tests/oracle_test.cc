// The exports checked against Python's xml.dom.minidom as an independent oracle: the walk of
// loaded documents, and documents built, saved and parsed again.
#include <map>
#include <sstream>

#include "domwick/tests/test_util.h"

namespace dwtest {
namespace {

// Documents that the walk is checked on: declarations, comments, processing instructions and
// texts between elements, namespace prefixes, names that differ only in case, non-ASCII
// names and values, references, CDATA, white space and many children.
std::vector<std::string> WalkDocuments() {
  std::vector<std::string> docs = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- lead -->\n<?app data?>\n"
      "<root a=\"1\" b=\"two\"><Item/><item x=\"&amp;&lt;&gt;&quot;\"/>text<!--c--><item/><?pi x?>"
      "<ns:item xmlns:ns=\"urn:n\"/><other>t</other><item k=\"3\"/></root>",

      "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:a p:k=\"v\" k=\"w\"/><a/><p:a/><P:a xmlns:P=\"urn:P\"/>"
      "<p:b><p:a/><a/></p:b></r>",

      "<\xe6\xa0\xb9 \xe5\xb1\x9e\xe6\x80\xa7=\"\xe5\x80\xbc\"><\xe5\xad\x90/>"
      "<\xe5\xad\x90 \xe5\x90\x8d=\"\xc3\xbc\xe2\x82\xac\xf0\x9d\x84\x9e\"/><b\xc3\xa4r/></\xe6\xa0\xb9>",

      "<config>\n  <server host=\"a.example\" port=\"80\">\n    <path>/x</path>\n  </server>\n"
      "  <server host=\"b.example\">\n    <!-- none -->\n  </server>\n  <empty/>\n</config>\n",

      "<r><a t=\"&#x4E2D;&#65;\ttab\nnl\"/><![CDATA[<b/>]]><b/>&#x41;<c><d><e><f deep=\"yes\"/></e></d></c></r>",

      "<only/>",

      "<!DOCTYPE r [<!ENTITY y \"inner\">]><r a=\"&y;x\"><c/>&y;<c/></r>",

      "<!DOCTYPE r [<!ATTLIST a t CDATA \"def\">]><r><a/><a t=\"own\"/></r>",
  };
  // Sixty children cycle through four names, fifteen of each, so lookups by name and index go well
  // past the first match. The prefixed name brings its own xmlns:x, without which the prefix would
  // be unbound.
  std::string many = "<list>";
  for (int i = 0; i < 60; ++i) {
    const char* names[] = {"a", "b", "A", "x:a"};
    many += std::string("<") + names[i % 4] + (i % 4 == 3 ? " xmlns:x=\"urn:x\"" : "") + " n=\"" +
            std::to_string(i) + "\"/>";
    // Comments after children 0, 7, 14 and so on make an element's index differ from its position
    // among all nodes.
    if (i % 7 == 0) many += "<!-- gap -->";
  }
  many += "</list>";
  docs.push_back(many);
  return docs;
}

// k is the zero-based position among siblings of the same name, as MSXMLA_GetChildByTagIndex takes
// it: children a, b, a have k 0, 0, 1.
struct Child {
  std::string name;
  int k;
};

struct ElementView {
  // Stays -1 unless an E line arrives, so a path known only from C or A lines fails the count
  // check in CheckElement.
  int count = -1;
  std::vector<Child> children;
  std::map<std::string, std::string> attrs;
};

using DocView = std::map<std::string, ElementView>;  // by path

// Turns pairs of hex digits back into bytes, so "c3bc" becomes the two UTF-8 bytes of one letter.
// A "-" stands for the empty value, which would otherwise vanish when fields are split at white
// space.
std::string Unhex(const std::string& h) {
  if (h == "-") return std::string();
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// Reads the oracle's line format: DOC starts a document, then "E path count", "C path index name
// k" and "A path name hexvalue". A DOC line must come before the others, because they go into
// docs.back().
std::vector<DocView> ParseWalk(const std::string& text) {
  std::vector<DocView> docs;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, path;
    ls >> kind;
    if (kind == "DOC") {
      docs.emplace_back();
      continue;
    }
    ls >> path;
    // The view is created at the first mention of its path, so the kinds of line may come in any
    // order for one element.
    ElementView& e = docs.back()[path];
    if (kind == "E") {
      ls >> e.count;
    } else if (kind == "C") {
      int i;
      Child c;
      // The index i is read only to get past it; children keep the order of their lines.
      ls >> i >> c.name >> c.k;
      e.children.push_back(c);
    } else if (kind == "A") {
      std::string name, value;
      ls >> name >> value;
      e.attrs[name] = Unhex(value);
    }
  }
  return docs;
}

// Goes from the root to path ("r/1/0") through MSXMLA_GetChildByIndex.
IXMLDOMNode* Navigate(IXMLDOMNode* root, const std::string& path) {
  // The extra reference lets the loop release cur at each step without taking the caller's root
  // away. The caller owns what is returned, also for the plain path "r", which yields root itself.
  root->AddRef();
  IXMLDOMNode* cur = root;
  // Cutting off the "r" of "r/1/0" leaves "/1/0", whose first piece is empty and is skipped; the
  // steps are then 1 and 0.
  std::istringstream ps(path.substr(1));
  std::string step;
  while (std::getline(ps, step, '/')) {
    if (step.empty()) continue;
    IXMLDOMNode* next = nullptr;
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. A failed step leaves next null and ends the walk below.
    EXPECT_EQ(0, MSXMLA_GetChildByIndex(cur, std::stoi(step), &next)) << path;
    MSXMLA_Release(&cur);
    cur = next;
    if (!cur) return nullptr;
  }
  return cur;
}

// Names that must be told apart from name: other case, without or with another prefix.
std::vector<std::string> NearNames(const std::string& name) {
  // For "p:a" this gives "P:A", "a", "q:p:a" and "p:a " with a trailing space. Only ASCII letters
  // change case, so a name without any gets no flipped variant. A result may still be the name of
  // a real sibling, which callers have to allow for.
  std::vector<std::string> v;
  std::string flipped = name;
  for (char& ch : flipped) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  if (flipped != name) v.push_back(flipped);
  const size_t colon = name.find(':');
  if (colon != std::string::npos) v.push_back(name.substr(colon + 1));
  v.push_back("q:" + name);
  v.push_back(name + " ");
  return v;
}

// Checks one element and its direct children against the oracle; deeper elements have paths and
// calls of their own. A failed ASSERT leaves only this function, so the calling loop goes on to
// the next path.
void CheckElement(IXMLDOMNode* node, const std::string& path, const ElementView& want) {
  SCOPED_TRACE(path);
  int32_t count = -1;
  ASSERT_EQ(0, MSXMLA_GetChildCount(node, &count));
  ASSERT_EQ(want.count, count);
  ASSERT_EQ(static_cast<size_t>(count), want.children.size());

  // By index, and the same nodes through first / next.
  std::vector<Node> byIndex(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_EQ(0, MSXMLA_GetChildByIndex(node, i, byIndex[static_cast<size_t>(i)].out()));
    EXPECT_EQ(want.children[static_cast<size_t>(i)].name, NodeName(byIndex[static_cast<size_t>(i)].get()));
  }
  // A non-null address that is never dereferenced. If a failing call wrote to its out parameter,
  // the comparison with the sentinel would show it.
  IXMLDOMNode* sentinel = reinterpret_cast<IXMLDOMNode*>(0x1);
  IXMLDOMNode* out = sentinel;
  // count is the first index past the end. The call must return 3 and leave the out parameter
  // untouched, unlike the lookup by name and index further down, which clears it.
  EXPECT_EQ(3, MSXMLA_GetChildByIndex(node, count, &out));
  EXPECT_EQ(sentinel, out);
  Node walk;
  if (count == 0) {
    out = sentinel;
    EXPECT_EQ(3, MSXMLA_GetFirstChildNode(node, &out));
    EXPECT_EQ(sentinel, out);
  } else {
    ASSERT_EQ(0, MSXMLA_GetFirstChildNode(node, walk.out()));
    for (int32_t i = 0; i < count; ++i) {
      // Compares pointers and not just names: both ways of walking must hand out the same object
      // for the same element.
      EXPECT_EQ(byIndex[static_cast<size_t>(i)].get(), walk.get()) << i;
      Node next;
      const int32_t r = MSXMLA_GetNextNode(walk.get(), next.out());
      if (i + 1 < count) {
        ASSERT_EQ(0, r);
      } else {
        EXPECT_EQ(3, r);
        EXPECT_EQ(nullptr, next.get());
      }
      // Swapping moves walk forward while each pointer stays in exactly one of the two wrappers.
      // After the last child walk holds null.
      std::swap(walk.p, next.p);
    }
  }

  // By name and by name and index.
  std::map<std::string, int> perName;
  // The total per name is also the first tag index that must fail: for a, b, a the name a has 2,
  // so indexes 0 and 1 work and 2 does not.
  for (const Child& c : want.children) perName[c.name]++;
  for (int32_t i = 0; i < count; ++i) {
    const Child& c = want.children[static_cast<size_t>(i)];
    Node got;
    ASSERT_EQ(0, MSXMLA_GetChildByTagIndex(node, U(c.name).c_str(), c.k, got.out()));
    EXPECT_EQ(byIndex[static_cast<size_t>(i)].get(), got.get());
    if (c.k == 0) {
      // Without an index the lookup must give the first child of that name, hence the check only
      // at k 0.
      ASSERT_EQ(0, MSXMLA_GetChild(node, U(c.name).c_str(), got.out()));
      EXPECT_EQ(byIndex[static_cast<size_t>(i)].get(), got.get());
    }
  }
  for (const auto& [name, n] : perName) {
    Node got;
    // Starts from the sentinel so that the null expected below can only come from the call. Code 4
    // means the name exists but the index is too high; a name that is not there gives 3.
    got.p = sentinel;
    EXPECT_EQ(4, MSXMLA_GetChildByTagIndex(node, U(name).c_str(), n, &got.p));
    EXPECT_EQ(nullptr, got.p);
    for (const std::string& near : NearNames(name)) {
      Node g;
      // The varied name may belong to another child, as with Item and item in the first document,
      // and then the lookup has to succeed.
      const auto it = perName.find(near);
      const int32_t r = MSXMLA_GetChild(node, U(near).c_str(), g.out());
      if (it == perName.end()) {
        EXPECT_EQ(3, r) << near;
      } else {
        EXPECT_EQ(0, r) << near;
      }
    }
  }

  // Attributes, and names that are not there.
  for (const auto& [name, value] : want.attrs) {
    BSTR v = nullptr;
    ASSERT_EQ(0, MSXMLA_GetAttrValue(node, U(name).c_str(), &v)) << name;
    EXPECT_EQ(value, TakeString(v)) << name;
    for (const std::string& near : NearNames(name)) {
      // An element can carry both p:k and k, so a near name that is itself an attribute is not a
      // missing one.
      if (want.attrs.count(near)) continue;
      BSTR keep = reinterpret_cast<BSTR>(0x2);
      BSTR* slot = &keep;
      EXPECT_EQ(3, MSXMLA_GetAttrValue(node, U(near).c_str(), slot)) << near;
      EXPECT_EQ(reinterpret_cast<BSTR>(0x2), keep);
    }
  }
  // Repeated outside the loop so that elements without attributes are checked for a missing name
  // too.
  BSTR keep = reinterpret_cast<BSTR>(0x2);
  EXPECT_EQ(3, MSXMLA_GetAttrValue(node, u"zz-missing", &keep));
  EXPECT_EQ(reinterpret_cast<BSTR>(0x2), keep);
}

TEST(DomwickOracle, WalkMatchesMinidom) {
  const std::vector<std::string> docs = WalkDocuments();
  std::vector<std::string> args = {"walk"};
  std::vector<std::string> paths;
  for (size_t i = 0; i < docs.size(); ++i) {
    paths.push_back(TempPath("walk" + std::to_string(i) + ".xml"));
    WriteFile(paths.back(), docs[i]);
    args.push_back(paths.back());
  }
  // One oracle run covers all files. Its DOC blocks are taken to follow the argument order, so
  // views[i] belongs to docs[i], and the size check below guards the indexing.
  const std::vector<DocView> views = ParseWalk(RunOracle(args));
  ASSERT_EQ(docs.size(), views.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    // Both ways of loading are held to the same view. From text the parser gets UTF-16 even where
    // the document declares UTF-8, so the declaration must not disturb the result.
    for (int fromFile = 0; fromFile < 2; ++fromFile) {
      SCOPED_TRACE("document " + std::to_string(i) + (fromFile ? " from file" : " from text"));
      Doc doc;
      ASSERT_EQ(0, MSXMLA_Create(doc.out()));
      Node root;
      if (fromFile) {
        ASSERT_EQ(0, MSXMLA_LoadFile(doc.get(), U(paths[i]).c_str(), root.out()));
      } else {
        ASSERT_EQ(0, MSXMLA_LoadBuffer(doc.get(), U(docs[i]).c_str(), root.out()));
      }
      // Starting at -1 shows that the call really stores the 0.
      int32_t code = -1;
      EXPECT_EQ(0, MSXMLA_CheckLoad(doc.get(), &code));
      EXPECT_EQ(0, code);
      // The root is the document's only element child.
      int32_t top = -1;
      ASSERT_EQ(0, MSXMLA_GetChildCount(doc.get(), &top));
      EXPECT_EQ(1, top);
      Node first;
      ASSERT_EQ(0, MSXMLA_GetFirstChildNode(doc.get(), first.out()));
      EXPECT_EQ(root.get(), first.get());
      for (const auto& [path, view] : views[i]) {
        Node node(Navigate(root.get(), path));
        ASSERT_NE(nullptr, node.get());
        CheckElement(node.get(), path, view);
      }
    }
  }
}

TEST(DomwickOracle, EncodedFilesWalkLikeMinidomAndKeepTheirEncoding) {
  const std::string text =
      "<\xe6\xa0\xb9 \xe5\xb1\x9e=\"\xe5\x80\xbc \xc3\xa4\"><b\xc3\xa4r k=\"\xc3\xbc\"/><x/>\xe4\xb8\xad<b\xc3\xa4r/></\xe6\xa0\xb9>";
  // ISO-8859-1 has no Chinese characters, so this case gets a source whose characters all lie
  // below U+0100.
  const std::string latin = "<r \xc3\xa4=\"\xc3\xbc\"><b\xc3\xa4r k=\"\xc3\xa9\"/><x/>caf\xc3\xa9</r>";
  struct Case {
    const char* encoding;
    const std::string* source;
  } cases[] = {{"UTF-16", &text}, {"GB18030", &text}, {"ISO-8859-1", &latin}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string src = TempPath(std::string("src-") + c.encoding + ".xml");
    const std::string path = TempPath(std::string("enc-in-") + c.encoding + ".xml");
    WriteFile(src, *c.source);
    // The oracle writes the encoded file, so the input does not depend on the exports under test.
    RunOracle({"recode", src, path, c.encoding});
    const std::vector<DocView> views = ParseWalk(RunOracle({"walk", path}));
    ASSERT_EQ(1u, views.size());
    Doc doc;
    ASSERT_EQ(0, MSXMLA_Create(doc.out()));
    Node root;
    ASSERT_EQ(0, MSXMLA_LoadFile(doc.get(), U(path).c_str(), root.out()));
    for (const auto& [p, view] : views[0]) {
      Node node(Navigate(root.get(), p));
      ASSERT_NE(nullptr, node.get());
      CheckElement(node.get(), p, view);
    }
    // Saved again, the file keeps its encoding and says the same.
    const std::string again = TempPath(std::string("enc-out-") + c.encoding + ".xml");
    ASSERT_EQ(0, MSXMLA_SaveToFile(doc.get(), U(again).c_str(), 0));
    EXPECT_EQ(RunOracle({"dump", path}), RunOracle({"dump", again}));
    // The dumps give text as UTF-8 hex whatever the file's encoding, so they would not notice a
    // change of encoding; the leading bytes are compared for that.
    const std::string in = ReadFile(path), out = ReadFile(again);
    EXPECT_EQ(in.substr(0, 4), out.substr(0, 4));  // the same byte order mark or first characters
  }
}

// ---- build, save, parse again -------------------------------------------------------------

struct Shape {
  std::string name;
  // Set in this order by Build, while Expect sorts its own copy by name.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;  // appended as a text node first, when not empty
  std::vector<Shape> children;
};

// Fills a node that already exists: the caller has created it under s.name, and only attributes,
// text and children are added here. Text goes in before the children because Expect lists it
// first. textBySetter chooses between MSXMLA_SetNodeText and an appended text node, which must
// lead to the same file.
void Build(IXMLDOMDocument* doc, IXMLDOMNode* node, const Shape& s, bool textBySetter) {
  for (const auto& [n, v] : s.attrs) ASSERT_EQ(0, MSXMLA_SetNodeAttribute(node, U(n).c_str(), U(v).c_str()));
  if (!s.text.empty()) {
    if (textBySetter) {
      ASSERT_EQ(0, MSXMLA_SetNodeText(node, U(s.text).c_str()));
    } else {
      Node t;
      ASSERT_EQ(0, MSXMLA_CreateTextNode(doc, U(s.text).c_str(), t.out()));
      ASSERT_EQ(0, MSXMLA_AppendChildNode(node, t.get()));
    }
  }
  for (const Shape& c : s.children) {
    Node e;
    ASSERT_EQ(0, MSXMLA_CreateElementNode(doc, U(c.name).c_str(), e.out()));
    // The child is attached while still empty and filled afterwards, so the tree grows from the
    // top down.
    ASSERT_EQ(0, MSXMLA_AppendChildNode(node, e.get()));
    Build(doc, e.get(), c, textBySetter);
  }
}

// The reverse of Unhex, with "-" for the empty string. The loop variable is unsigned because a
// negative char would give a negative index into the digits; the byte 0xc3 becomes "c3".
std::string Hex(const std::string& s) {
  if (s.empty()) return "-";
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += d[c >> 4], h += d[c & 15];
  return h;
}

// Writes what the oracle's dump should print for a shape. An element is indented by one space per
// level and its attributes and text by one more, so a child of the root gives " E item" and its
// text "  T ...". The result is compared as a whole string, so spacing and order both count.
void Expect(const Shape& s, int depth, std::string* out) {
  const std::string pad(static_cast<size_t>(depth), ' ');
  *out += pad + "E " + s.name + "\n";
  auto attrs = s.attrs;
  // Attribute order carries no meaning in XML, so both sides use name order: amp, name, ws for the
  // sample root.
  std::sort(attrs.begin(), attrs.end());
  for (const auto& [n, v] : attrs) *out += pad + " A " + n + " " + Hex(v) + "\n";
  if (!s.text.empty()) *out += pad + " T " + Hex(s.text) + "\n";
  for (const Shape& c : s.children) Expect(c, depth + 1, out);
}

// Values that break if escaping is missing or done twice: markup characters, both kinds of quote,
// "]]>" in text, and "&amp;" that must come back as those five characters. Tab, line feed and
// carriage return in an attribute survive only as character references, since a parser turns
// literal ones into spaces.
Shape Sample() {
  return Shape{"config",
              {{"name", "A & B <c> \"q\" 'a'"}, {"amp", "&amp;&lt;"}, {"ws", "tab\tline\nret\r"}},
              "",
              {
                  Shape{"item", {{"\xe4\xb8\xad\xe6\x96\x87", "\xe5\x80\xbc \xc3\xbc \xf0\x9d\x84\x9e"}}, "x < y & z ]]> \xe4\xb8\xad", {}},
                  Shape{"note", {}, "&amp; stays literal", {}},
                  Shape{"empty", {}, "", {}},
                  Shape{"nest", {{"xmlns:p", "urn:p"}}, "", {Shape{"p:leaf", {{"p:k", "v"}}, "\xc3\xa9t\xc3\xa9", {}}}},
              }};
}

// The parameter is passed to Build as textBySetter.
class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, SavedFileParsesToWhatWasBuilt) {
  const bool textBySetter = GetParam();
  const Shape shape = Sample();
  Doc doc;
  ASSERT_EQ(0, MSXMLA_Create(doc.out()));
  Node root;
  ASSERT_EQ(0, MSXMLA_CreateRootNode(doc.get(), U(shape.name).c_str(), root.out()));
  ASSERT_EQ(0, MSXMLA_SetPI(doc.get(), u"xml", u"version=\"1.0\" encoding=\"UTF-8\"", root.get()));
  // The document now starts with an instruction: a second one is not added.
  ASSERT_EQ(0, MSXMLA_SetPI(doc.get(), u"app", u"second", root.get()));
  Build(doc.get(), root.get(), shape, textBySetter);
  const std::string path = TempPath(std::string("built") + (textBySetter ? "1" : "0") + ".xml");
  ASSERT_EQ(0, MSXMLA_SaveToFile(doc.get(), U(path).c_str(), 0));

  const std::string bytes = ReadFile(path);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(0u, bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0)) << bytes;
  EXPECT_EQ(std::string::npos, bytes.find("second"));
  std::string expected;
  Expect(shape, 0, &expected);
  EXPECT_EQ(expected, RunOracle({"dump", path}));

  // Loaded again, the declaration is the first child and the element walk is the same.
  Doc again;
  ASSERT_EQ(0, MSXMLA_Create(again.out()));
  Node root2;
  ASSERT_EQ(0, MSXMLA_LoadFile(again.get(), U(path).c_str(), root2.out()));
  int32_t n = 0;
  ASSERT_EQ(0, MSXMLA_GetChildCount(root2.get(), &n));
  // Counts the four element children of the sample root.
  EXPECT_EQ(static_cast<int32_t>(shape.children.size()), n);
  BSTR v = nullptr;
  ASSERT_EQ(0, MSXMLA_GetAttrValue(root2.get(), u"name", &v));
  // Relies on "name" being the first attribute listed in Sample.
  EXPECT_EQ(shape.attrs[0].second, TakeString(v));
  ASSERT_EQ(0, MSXMLA_SetPI(again.get(), u"xml", u"version=\"1.0\"", root2.get()));  // already there
  const std::string path2 = TempPath(std::string("resaved") + (textBySetter ? "1" : "0") + ".xml");
  ASSERT_EQ(0, MSXMLA_SaveToFile(again.get(), U(path2).c_str(), 0));
  // Equal bytes also show that the second SetPI changed nothing: had it replaced the declaration,
  // the encoding would be gone from the file.
  EXPECT_EQ(bytes, ReadFile(path2));
}

// Runs the test once for each way of setting text; the 0 or 1 in the file names keeps the two runs
// apart.
INSTANTIATE_TEST_SUITE_P(TextWays, RoundTrip, ::testing::Values(false, true));

TEST(DomwickOracle, DeclaredEncodingIsUsedForTheFile) {
  // UTF-16 can hold both characters used below. ISO-8859-1 has U+00E9 but not U+4E2D, which
  // therefore has to be written as a character reference to be read back.
  for (const char* enc : {"UTF-16", "ISO-8859-1"}) {
    SCOPED_TRACE(enc);
    Doc doc;
    ASSERT_EQ(0, MSXMLA_Create(doc.out()));
    Node root;
    ASSERT_EQ(0, MSXMLA_CreateRootNode(doc.get(), u"r", root.out()));
    const std::u16string data = u"version=\"1.0\" encoding=\"" + U(enc) + u"\"";
    ASSERT_EQ(0, MSXMLA_SetPI(doc.get(), u"xml", data.c_str(), root.get()));
    ASSERT_EQ(0, MSXMLA_SetNodeAttribute(root.get(), u"v", u"\u00e9\u4e2d"));
    ASSERT_EQ(0, MSXMLA_SetNodeText(root.get(), u"\u00fc & \u4e2d"));
    const std::string path = TempPath(std::string("enc-") + enc + ".xml");
    ASSERT_EQ(0, MSXMLA_SaveToFile(doc.get(), U(path).c_str(), 0));
    // Both encodings must give the same dump, with the attribute value as c3a9e4b8ad, its UTF-8
    // bytes.
    EXPECT_EQ("E r\n A v " + Hex("\xc3\xa9\xe4\xb8\xad") + "\n T " + Hex("\xc3\xbc & \xe4\xb8\xad") + "\n",
              RunOracle({"dump", path}));
  }
}

}  // namespace
}  // namespace dwtest

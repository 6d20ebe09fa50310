// The English resource set as the client reads it: Kernova hands out the module of the language
// "en", the reader opens it, and every lookup asks for the language 2052 as the client does.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "kernova/kernova.h"
#include "platform/res/resources.h"
#include "platform/res/tests/readobj_listing.h"
#include "platform/utf.h"

namespace {

using namespace zplat::res;

// 2052 is 0x0804, the number that also opens the version table's key 080404e4 further down.
constexpr uint16_t kChinesePrc = 2052;
constexpr uint16_t kEnglishUs = 1033;

// The regular expressions and the failure messages here work on char strings, so UTF-16 texts are
// converted first.
std::string U8(const std::u16string& s) { return zplat::Utf16ToUtf8(s); }

// Opens the module once for the whole suite. The tests only read the shared set, so they can run
// in any order.
class LocEN : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The language has to be chosen before the module is fetched, because the module handed out is
    // the one for the current language.
    UTILA_SetCurrentLang(u"EN");
    module_ = UTILA_GetCurrentRes();
    ASSERT_NE(nullptr, module_);
    std::string error;
    set_ = new ResourceSet;
    ASSERT_TRUE(set_->OpenModule(module_, &error)) << error;
  }
  static void TearDownTestSuite() {
    // Undoes the setup in reverse: the set that was opened from the module goes first, then
    // Kernova is released.
    delete set_;
    set_ = nullptr;
    UTILA_Release();
  }

  // The pointers lead into the set's own entries, so they may be used only while set_ exists.
  static std::vector<const Entry*> OfType(const Id& type) {
    std::vector<const Entry*> out;
    for (const Entry& e : set_->entries()) {
      if (e.type == type) out.push_back(&e);
    }
    return out;
  }
  // A missing string turns into a visible marker, so a failed comparison shows that the id is
  // absent and not merely that the text differs.
  static std::u16string Str(uint32_t id) { return set_->LoadString(id, kChinesePrc).value_or(u"<absent>"); }

  static UTILA_Module module_;
  static ResourceSet* set_;
};
UTILA_Module LocEN::module_ = nullptr;
ResourceSet* LocEN::set_ = nullptr;

TEST_F(LocEN, KernovaHandsOutTheEnglishModule) {
  char16_t lang[8];
  ASSERT_EQ(0, UTILA_GetCurrentLang(lang, 8));
  EXPECT_EQ(u"EN", std::u16string(lang));
  // Asking again must give the module that the suite opened, not another one.
  EXPECT_EQ(module_, UTILA_GetCurrentRes());
  EXPECT_EQ(u"zh-cn", Str(105));
  EXPECT_EQ(u"Zerivud", Str(104));
}

TEST_F(LocEN, EveryResourceIsTaggedChineseButTheManifest) {
  for (const Entry& e : set_->entries()) {
    SCOPED_TRACE(e.type.ToString() + "/" + e.name.ToString());
    // The manifest is the one exception to the Chinese tag, which is why it is looked up below
    // with the English one.
    const bool manifest = e.type == Id(kTypeManifest);
    EXPECT_EQ(manifest ? kEnglishUs : kChinesePrc, e.language);
  }
  const Entry* manifest = set_->Find(kTypeManifest, Id(2), kEnglishUs);
  ASSERT_NE(nullptr, manifest);
  // The bytes are taken as char text, so the search matches only if the manifest is stored with
  // one byte per ASCII character.
  const std::string xml(manifest->data.begin(), manifest->data.end());
  EXPECT_NE(std::string::npos, xml.find("name=\"LocEN\""));
}

// Walks the string blocks, counts the filled slots and collects their ids, then compares the
// totals with the expected id ranges.
TEST_F(LocEN, StringCountsAndRanges) {
  size_t strings = 0;
  std::set<uint16_t> ids;
  const auto blocks = OfType(kTypeString);
  for (const Entry* e : blocks) {
    auto block = ParseStringBlock(e->data);
    ASSERT_TRUE(block) << e->name.ToString();
    bool any = false;
    for (int i = 0; i < 16; ++i) {
      // A block has 16 slots whether or not they are used; an empty slot means that its id has no
      // string.
      if ((*block)[i].empty()) continue;
      any = true;
      ++strings;
      // Block n covers the ids from (n - 1) * 16 on. String 104 sits in block 7, slot 8: 6 * 16 +
      // 8 = 104.
      ids.insert(static_cast<uint16_t>((e->name.number() - 1) * 16 + i));
    }
    EXPECT_TRUE(any) << "empty block " << e->name.ToString();
  }
  EXPECT_EQ(3812u, strings);
  EXPECT_EQ(269u, blocks.size());
  // Both ends belong to the range, so inRange(3711, 3711) asks for exactly one id.
  auto inRange = [&](int lo, int hi) {
    return std::count_if(ids.begin(), ids.end(), [&](uint16_t id) { return id >= lo && id <= hi; });
  };
  // The range spans 3560 ids, so 21 of them have no text. Together the seven counts make 3812, the
  // total above; a string added to the resources changes both its range and the total.
  EXPECT_EQ(3539, inRange(100, 3659));
  EXPECT_EQ(1, inRange(3711, 3711));
  EXPECT_EQ(75, inRange(6022, 6113));
  EXPECT_EQ(6, inRange(6198, 6210));
  EXPECT_EQ(1, inRange(9971, 9971));
  EXPECT_EQ(35, inRange(32771, 32865));
  EXPECT_EQ(155, inRange(32940, 33398));
  // The left side counts filled slots and the right side distinct ids, so an id given in two
  // blocks would also break the equality.
  EXPECT_EQ(strings, static_cast<size_t>(inRange(0, 65535)));  // nothing outside the ranges
}

TEST_F(LocEN, GivenTexts) {
  // Texts must match to the last character. That includes the full-width hyphen U+FF0D in 1120 and
  // 1124, the space before the line break in 890 and the unusual spellings.
  const std::map<uint32_t, std::u16string> given = {
      {100, u"OLE Failed to initialize. Please make sure that OLE Library is the correct version"},
      {104, u"Zerivud"},
      {105, u"zh-cn"},
      {107, u"Zerivud.exe"},
      {113, u"Online"},
      {114, u"Leave"},
      {115, u"Away from the keyboard"},
      {116, u"Meeting"},
      {117, u"out of Dining"},
      {118, u"Busy"},
      {119, u"Talking On"},
      {120, u"Offline"},
      {1120, u"Zerivud\uFF0D%s[%s]"},
      {1124, u"Zerivud\uFF0D%s Logged on (Online)"},
      {890,
       u"Login failed, please try to log in again, or contact the customer service of Zerivud. \nError code: "
       u"E131"},
      {892,
       u"Unable to obtain services, please try again later, or contact the customer service of "
       u"Zodadu.\nError code: E125"},
      {1837, u"[%s] Use http directly connect to the server\r\n"},
      {6045, u"Zerivud system Maintenance"},
      {6046, u"Zerivud system is %s, Services has been suspended"},
      {32771, u"Send\nSend"},
      {32940, u"New Send file"},
  };
  for (const auto& [id, text] : given) {
    SCOPED_TRACE(id);
    EXPECT_EQ(text, Str(id));
  }
}

// Gathers the strings by id, then checks rules that hold for whole families of them: spelling,
// error codes, log lines and command texts.
TEST_F(LocEN, StringFamilies) {
  std::map<uint32_t, std::u16string> all;
  for (const Entry* e : OfType(kTypeString)) {
    auto block = ParseStringBlock(e->data);
    for (int i = 0; i < 16; ++i) {
      if (!(*block)[i].empty()) all[(e->name.number() - 1) * 16 + i] = (*block)[i];
    }
  }
  // The anchor demands that the code ends the text, and the group takes its three digits: "Error
  // code: E131" gives 131.
  const std::regex errorCode("Error code: E(\\d{3})$");
  std::set<int> codes;
  for (const auto& [id, text] : all) {
    SCOPED_TRACE(id);
    const std::string s = U8(text);
    // The three spellings of the product word, each only where it belongs.
    const bool zodadu = s.find("Zodadu") != std::string::npos;
    // Comparing two truth values checks both directions: the listed ids must contain the word and
    // no other id may.
    EXPECT_EQ(zodadu, id == 892 || id == 893 || id == 2679) << s;
    EXPECT_EQ(s.find("ZerIvud") != std::string::npos, id == 3318) << s;
    if (s.find("Error code:") != std::string::npos) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(s, m, errorCode)) << s;
      const int code = std::stoi(m[1]);
      EXPECT_GE(code, 120);
      EXPECT_LE(code, 219);
      // insert reports false for a code already seen. With the bounds above allowing only 100
      // values, 100 distinct codes after the loop mean that none is missing.
      EXPECT_TRUE(codes.insert(code).second) << "code used twice: " << code;
    }
    if (id >= 1837 && id <= 1879) {
      // rfind with position 0 tries only the start of the text, so this is a prefix test. These
      // strings open with a slot for one inserted value and bring their own line end.
      EXPECT_EQ(0u, s.rfind("[%s] ", 0)) << s;
      EXPECT_TRUE(s.ends_with("\r\n")) << s;
    }
    // From 32771 on a text has two parts split by a line feed, and neither may be empty.
    // "Send\nSend" has the break at 4 and 9 characters in all, so 5 < 9 holds. String 32940, "New
    // Send file", has no second part and is left out.
    if (id >= 32771 && id != 32940) {
      const size_t nl = s.find('\n');
      ASSERT_NE(std::string::npos, nl) << s;  // "prompt\ntooltip"
      EXPECT_GT(nl, 0u);
      EXPECT_LT(nl + 1, s.size());
    }
    // Texts are the client's own, never placeholders.
    EXPECT_FALSE(std::regex_search(s, std::regex("^(String|Text|Item) ?\\d+$"))) << s;
  }
  EXPECT_EQ(100u, codes.size());  // E120 to E219, each once
  for (uint32_t id = 6043; id <= 6054; ++id) EXPECT_TRUE(all.count(id)) << "maintenance notice " << id;
}

// --- Dialogs -------------------------------------------------------------------------------------

std::optional<Dialog> DialogOf(const ResourceSet& set, const Id& name) {
  return ParseDialog(set.Data(kTypeDialog, name, kChinesePrc));
}

TEST_F(LocEN, DialogCountsCaptionsAndFonts) {
  // Lists only dialogs that have a caption; a dialog not found here must have an empty title.
  // Names are Ids, so numbers and text names can stand side by side.
  const std::vector<std::pair<Id, std::u16string>> captions = {
      {100, u"About Zerivud"},
      {145, u"Multi-Chat"},
      {160, u"Create Group"},
      {161, u"Select Members"},
      {163, u"Start Multi-Chat"},
      {215, u"View Global Parameters"},
      {232, u"Send Chat History Settings"},
      {280, u"Query History"},
      {305, u"Select Group"},
      {306, u"Delete History Verify Password"},
      {532, u"Note"},
      {544, u"My Note : Note List"},
      {545, u"Edit Today Note"},
      {546, u"Edit Plan-SUMMARY"},
      {547, u"Edit Note Alarm"},
      {554, u"Time Attribute"},
      {557, u"Send SMS"},
      {870, u"Dialog"},
      {872, u"Dialog"},
      {892, u"Settings"},
      {903, u"Language Setting"},
      {908, u"Message Center"},
      {921, u"Read Message"},
      {925, u"Send Broadcast Message"},
      {926, u"Send SMS"},
      {937, u"New Personal Alarm "},
      {945, u"Advanced Search"},
      {946, u"Export History"},
      {947, u"Latest Message List"},
      {948, u"Zerivud"},
      {961, u"New Send File Task"},
      {962, u"Receive File"},
      {963, u"The Transmit File Status"},
      {964, u"Notification: File Already Received"},
      {966, u"Document Assistants"},
      {967, u"Send Reply Message"},
      {971, u"Sign In Zerivud Settings"},
      {6004, u"The Enterprise Open Staff"},
      {6021, u"Open Staff of The Enterprise"},
      {6031, u"System Message"},
      {6036, u"Dialog"},
      {6042, u"Dialog"},
      {6114, u"Audio and Video Settings"},
      {6117, u"System Initialization Alarm"},
      {6130, u"Network Detection"},
      {6131, u"Detailed Information"},
      {6134, u"Zerivud Overview"},
      {6137, u"Read Messages"},
      {6141, u"Create group"},
      {6142, u"My Note : Add Attached Files"},
      {6145, u"Add Quick Reply"},
      {6163, u"Main Window Setting"},
      {6164, u"Change Quick Reply "},
      {6165, u"My vCard"},
      {6169, u"Network Settings"},
      {6170, u"Display Photo"},
      {6177, u"State Settings"},
      {6182, u"Dialog"},
      {6185, u"Select the participants"},
      {6190, u"Dialog"},
      {6193, u"Create Column"},
      {6195, u"Send file type"},
      {6196, u"Message"},
      {6199, u"TimeCard"},
      {6222, u"Create group"},
      {6225, u"Dialog"},
      {6226, u"Dialog"},
      {6227, u"Group of transfer"},
      {6228, u"微软雅黑"},
      {6229, u"Dialog"},
      {6230, u"Group of transfer password authentication"},
      {6231, u"群设置"},
      {6234, u"Group of dissolution of password authentication"},
      {6236, u"Dialog"},
      {6237, u"Dialog"},
      {15002, u"Settings"},
      {15003, u"Edit Column"},
      {15004, u"Zerivud"},
      {15005, u"Download Record"},
      {Id(u"IDD_DIG_MSG_CENTER_SMSFAILE"), u"ZerIvud"},
  };
  const auto dialogs = OfType(kTypeDialog);
  EXPECT_EQ(221u, dialogs.size());
  std::map<std::pair<std::u16string, uint16_t>, int> fonts;
  size_t captioned = 0;
  for (const Entry* e : dialogs) {
    SCOPED_TRACE(e->name.ToString());
    auto d = ParseDialog(e->data);
    ASSERT_TRUE(d);
    // The font is optional in the parsed dialog and is read on the next line, so the test must
    // stop here when it is absent.
    ASSERT_TRUE(d->font);
    // A new pair of typeface and size starts at zero. The four totals checked below, 181 + 14 + 24
    // + 2, make 221, so no dialog uses a fifth font.
    ++fonts[{d->font->typeface, d->font->point_size}];
    auto it =
        std::find_if(captions.begin(), captions.end(), [&](const auto& c) { return c.first == e->name; });
    if (it == captions.end()) {
      EXPECT_EQ(u"", d->title);
    } else {
      EXPECT_EQ(it->second, d->title);
      ++captioned;
    }
    EXPECT_FALSE(d->items.empty());
  }
  // Each match added one, so a caption whose dialog does not exist leaves this count short.
  EXPECT_EQ(captions.size(), captioned);
  EXPECT_EQ(181, (fonts[{u"宋体", 9}]));
  EXPECT_EQ(14, (fonts[{u"微软雅黑", 9}]));
  EXPECT_EQ(24, (fonts[{u"MS Shell Dlg", 8}]));
  EXPECT_EQ(2, (fonts[{u"MS Shell Dlg", 9}]));
  EXPECT_TRUE(DialogOf(*set_, Id(u"IDD_DLG_EDITSIGN")));
}

// Looks closely at a few dialogs whose content matters: the settings pages, the sign-in page, the
// About box and the dialogs that hold a browser.
TEST_F(LocEN, TellingDialogs) {
  // The settings dialog is found under the Chinese tag, and its pages share one size.
  auto settings = DialogOf(*set_, Id(892));
  ASSERT_TRUE(settings);
  EXPECT_EQ(u"Settings", settings->title);
  // The range includes 892, so the settings dialog itself must have the same size as its pages.
  for (uint16_t id = 891; id <= 901; ++id) {
    SCOPED_TRACE(id);
    auto page = DialogOf(*set_, Id(id));
    ASSERT_TRUE(page);
    EXPECT_EQ(320, page->cx);
    EXPECT_EQ(250, page->cy);
    for (const DialogItem& it : page->items) {
      // Everything lies on the page (a combo box's height includes its drop-down list).
      if (!(it.window_class == Id(0x85))) {
        // This checks the lower edge only: an item at y 230 with height 20 just fits, since 250 is
        // allowed.
        EXPECT_LE(it.y + it.cy, 250);
      }
    }
  }
  bool proxyServer = false;
  const auto proxy = DialogOf(*set_, Id(898));
  ASSERT_TRUE(proxy);
  // The flag gathers over all items, so later items without the text do not clear it. An item's
  // title is an Id, hence the comparison with an Id made from text.
  for (const DialogItem& it : proxy->items) proxyServer |= it.title == Id(u"Server:");
  EXPECT_TRUE(proxyServer);

  // The sign-in page.
  auto signIn = DialogOf(*set_, Id(133));
  ASSERT_TRUE(signIn);
  EXPECT_EQ(17u, signIn->items.size());
  // A set ignores order and repeated titles. The page has 17 items, but only the eleven texts
  // below have to be among them.
  std::set<std::u16string> titles;
  for (const DialogItem& it : signIn->items) titles.insert(it.title.text());
  for (const char16_t* t :
       {u"Account:", u"Password:", u"Save password", u"Automatic sign-in", u"Security mode", u"State:",
        u"Sign in", u"Reset password", u"Register", u"History", u"Network settings"}) {
    EXPECT_TRUE(titles.count(t)) << U8(t);
  }

  // The About box: two rich-edit fields.
  auto about = DialogOf(*set_, Id(100));
  ASSERT_TRUE(about);
  EXPECT_EQ(2, std::count_if(about->items.begin(), about->items.end(),
                             [](const DialogItem& it) { return it.window_class == Id(u"RichEdit20W"); }));

  // One web browser control in each of three dialogs, with its initial state beside it.
  const Id browser(u"{8856F961-340A-11D0-A96B-00C04FD705A2}");
  size_t browsers = 0;
  for (const Entry* e : OfType(kTypeDialog)) {
    auto d = ParseDialog(e->data);
    const auto n = std::count_if(d->items.begin(), d->items.end(),
                                 [&](const DialogItem& it) { return it.window_class == browser; });
    if (n == 0) continue;
    ++browsers;
    SCOPED_TRACE(e->name.ToString());
    EXPECT_EQ(1, n);
    const auto init = set_->Data(kTypeDialogInit, e->name, kChinesePrc);
    // The bytes are indexed below, so there must be at least the 8 leading bytes and the 2 closing
    // ones.
    ASSERT_GE(init.size(), 10u);
    const auto control = std::find_if(d->items.begin(), d->items.end(),
                                      [&](const DialogItem& it) { return it.window_class == browser; });
    // The control id is stored low byte first: the bytes 0x34 0x12 would give 0x1234.
    EXPECT_EQ(control->id, static_cast<uint32_t>(init[0] | init[1] << 8));  // the entry names its control
    const uint32_t length = init[4] | init[5] << 8 | init[6] << 16 | init[7] << 24;
    // Bytes 4 to 7 hold the data length, low byte first. A length of 20 would call for 8 + 20 + 2
    // = 30 bytes, so a second control's entry or a cut-off one fails here.
    EXPECT_EQ(init.size(), 8 + length + 2);  // one control's data and the closing zero
  }
  EXPECT_EQ(3u, browsers);
  // Each of the three browser dialogs was found to have such data, so with three in all none
  // belongs to a dialog without a browser.
  EXPECT_EQ(3u, OfType(kTypeDialogInit).size());
  for (uint16_t id : {6134, 6155, 6220}) EXPECT_FALSE(set_->Data(kTypeDialogInit, Id(id)).empty()) << id;
}

// --- Menus, toolbars, accelerators, images -------------------------------------------------------

TEST_F(LocEN, MenusAndTheirTopLevelItems) {
  // Top-level texts by menu number, in menu order and with their exact spelling, including the
  // trailing space in "Tools ". An empty list marks a menu whose texts are not compared.
  const std::map<uint16_t, std::vector<std::u16string>> top = {
      {128, {u"MainMenuPop", u"File", u"Operation", u"Tools ", u"Help"}},
      {141, {u"POP_INDIVIDUAL"}},
      {142, {u"POP_GROUP"}},
      {143, {u"POP_FRESH"}},
      {144, {u"POP_CUSTOM_GROUP"}},
      {145, {u"POP_CUSTOM_INDIVIDUAL"}},
      {157, {u"_Multi_Chat_", u"_List_Pop_"}},
      {158, {u"_NetMeeting_"}},
      {159, {u"_Create_Group_"}},
      {179, {u"_TRAYICONMENU_"}},
      {222, {u"_POP_STATUS_"}},
      {223, {u"POP_MSG"}},
      {534, {u"_Worklog_Edit_"}},
      {540, {u"_Affair_"}},
      {541, {u"file", u"Operation", u"Tools ", u"Help"}},
      {888, {u"file", u"Operation", u"Tools ", u"Help"}},
      {890, {u"file", u"Operation", u"Tools ", u"Help"}},
      {894, {u"file", u"Operation", u"Tools ", u"Help"}},
      {895, {u"file", u"Operation", u"Tools ", u"Help"}},
      {896, {u"file", u"Operation", u"Tools ", u"Help"}},
      {6102, {u"file", u"Operation", u"Tools ", u"Help"}},
      {887, {u"ChatRight", u"ChatSet", u"ChatUCSet", u"CharKey"}},
      {889, {u"File", u"Operation", u"Tools ", u"Help"}},
      {891, {u"_Affair_"}},
      {892, {u"POP_MSG_CENTER"}},
      {893, {u"POP_MSG_LAST"}},
      {897, {u"FileRecv"}},
      {898, {u"POP_CORP"}},
      {6020, {u"POP_BUDDY"}},
      {6043, {u"_Today_"}},
      {6103, {u"POP_UNGROUP"}},
      {6104, {u"_Snap_"}},
      {6130, {u"POP_ORG"}},
      {6153, {u"POP_PERSON"}},
      {6157, {u"Channel_Item"}},
      {6158, {u"_Darg_"}},
      {6169, {u"_menu_pop_up_"}},
      {6174, {u"popToolbarFile"}},
      {6175, {u"popToolbarRecord", u"PopToolbarRecordNew"}},
      {6176, {u"POP_INDIVIDUAL"}},
      {6194, {}},
      {6200, {u"PopToolBarScreenCappure"}},
      {6203, {u"ChatMenuMore"}},
      {6205, {u"AUTIO", u"VIDEO"}},
      {6209, {u"SMSMENU"}},
      {6212, {}},
      {6213, {u"SMSOPERT"}},
      {6218, {u"MUCTIP"}},
      {6223, {u"Main_Create"}},
      {6224, {u"POP_INDIVIDUAL", u"POP_CENTER"}},
      {6238, {u"type"}},
      {33449, {u"TOP_MOST"}},
      {33459, {u"POP_RECENT"}},
  };
  const auto menus = OfType(kTypeMenu);
  // The table has 53 numbers as well. Each menu must be found in it, so a new or renumbered menu
  // needs a change here.
  EXPECT_EQ(53u, menus.size());
  for (const Entry* e : menus) {
    SCOPED_TRACE(e->name.ToString());
    auto m = ParseMenu(e->data);
    ASSERT_TRUE(m);
    auto want = top.find(e->name.number());
    ASSERT_NE(top.end(), want);
    std::vector<std::u16string> got;
    for (const MenuItem& it : *m) {
      EXPECT_TRUE(it.IsPopup());
      EXPECT_FALSE(it.children.empty());  // the client shows what lies beneath
      got.push_back(it.text);
    }
    // Menus 6194 and 6212 skip only this comparison; the checks for popups and their children have
    // already run for them.
    if (!want->second.empty()) {
      EXPECT_EQ(want->second, got);
    }
  }
  // The main menu carries the sign-in command.
  std::function<bool(const std::vector<MenuItem>&)> hasSignIn = [&](const std::vector<MenuItem>& items) {
    // Searches depth first and stops at the first match; an empty list of children ends the
    // descent with false. It is a std::function because the lambda has to call itself by name.
    return std::any_of(items.begin(), items.end(), [&](const MenuItem& it) {
      return it.text == u"Sign in Zerivud" || hasSignIn(it.children);
    });
  };
  EXPECT_TRUE(hasSignIn(*ParseMenu(set_->Data(kTypeMenu, Id(128), kChinesePrc))));
}

TEST_F(LocEN, ToolbarsAndTheirStrips) {
  const struct {
    // The buttons figure counts every command slot, separators included. Toolbar 303 has 9 slots
    // and 3 separators, which leaves 6 images.
    uint16_t id, width, height, buttons, separators;
  } toolbars[] = {
      {133, 16, 15, 31, 1}, {303, 30, 30, 9, 3},   {518, 30, 30, 6, 1},  {530, 31, 23, 1, 0},
      {531, 31, 23, 17, 1}, {532, 31, 23, 6, 0},   {874, 31, 30, 31, 0}, {895, 16, 15, 41, 4},
      {896, 31, 23, 6, 0},  {6191, 16, 15, 17, 0},
  };
  EXPECT_EQ(10u, OfType(kTypeToolbar).size());
  for (const auto& t : toolbars) {
    SCOPED_TRACE(t.id);
    auto tb = ParseToolbar(set_->Data(kTypeToolbar, Id(t.id), kChinesePrc));
    ASSERT_TRUE(tb);
    EXPECT_EQ(t.width, tb->width);
    EXPECT_EQ(t.height, tb->height);
    EXPECT_EQ(t.buttons, tb->commands.size());
    EXPECT_EQ(t.buttons - t.separators, tb->ImageCount());
    // A toolbar and the strip with its images share one number, which is how the two are matched.
    auto bmp = ParseBitmap(set_->Data(kTypeBitmap, Id(t.id), kChinesePrc));
    ASSERT_TRUE(bmp);
    EXPECT_EQ(4, bmp->bit_count);  // 16 colours
    // The images lie side by side, one for each button that is not a separator. Toolbar 133 has 31
    // - 1 = 30 images of 16 pixels, so its strip is 480 wide.
    EXPECT_EQ(static_cast<int32_t>(tb->ImageCount() * tb->width), bmp->width);
    EXPECT_EQ(t.height, bmp->height);
  }
  auto fileBar = ParseToolbar(set_->Data(kTypeToolbar, Id(303), kChinesePrc));
  // A zero stands for a separator. The three zeros here are the 3 in the table row of toolbar 303.
  EXPECT_EQ((std::vector<uint16_t>{32940, 0, 32942, 32941, 32943, 0, 32945, 0, 32961}), fileBar->commands);
  EXPECT_EQ(6 * 30, ParseBitmap(set_->Data(kTypeBitmap, Id(303)))->width);
  EXPECT_EQ((std::vector<uint16_t>{32953, 32955, 32957, 0, 32960, 32962}),
            ParseToolbar(set_->Data(kTypeToolbar, Id(518)))->commands);
  EXPECT_EQ((std::vector<uint16_t>{33012, 33013, 33014, 33015, 33031, 33016}),
            ParseToolbar(set_->Data(kTypeToolbar, Id(532)))->commands);
  EXPECT_EQ((std::vector<uint16_t>{33012, 33013, 33127, 33014, 33128, 33016}),
            ParseToolbar(set_->Data(kTypeToolbar, Id(896)))->commands);
  EXPECT_EQ((std::vector<uint16_t>{33007}),
            ParseToolbar(set_->Data(kTypeToolbar, Id(530)))->commands);
}

TEST_F(LocEN, Accelerators) {
  auto table = ParseAccelerators(set_->Data(kTypeAccelerator, Id(181), kChinesePrc));
  ASSERT_TRUE(table);
  std::map<std::pair<uint16_t, uint16_t>, uint16_t> keys;
  for (const Accelerator& a : *table) {
    EXPECT_TRUE(a.flags & kAccelVirtKey);
    // The flags are part of the key because Enter, 0x0D, appears three times with different
    // modifiers.
    keys[{a.flags, a.key}] = a.command;
  }
  EXPECT_EQ(4u, keys.size());
  // The flags have to match exactly. With one bit more or less the entry would sit under another
  // key, and operator[] would give 0 here.
  EXPECT_EQ(32861, (keys[{kAccelVirtKey | kAccelControl, 0x0D}]));
  EXPECT_EQ(32862, (keys[{kAccelVirtKey, 0x0D}]));
  EXPECT_EQ(32860, (keys[{kAccelVirtKey | kAccelAlt, 'S'}]));
  EXPECT_EQ(32965, (keys[{kAccelVirtKey | kAccelShift, 0x0D}]));
}

TEST_F(LocEN, BitmapsIconsCursors) {
  // The numbers are collected and compared as a whole, so both a missing and an extra bitmap show
  // up.
  std::set<uint16_t> bitmaps;
  for (const Entry* e : OfType(kTypeBitmap)) {
    bitmaps.insert(e->name.number());
    auto bmp = ParseBitmap(e->data);
    ASSERT_TRUE(bmp) << e->name.ToString();
    EXPECT_EQ(4, bmp->bit_count);
  }
  // All ten toolbar numbers are among these 19, since each toolbar has its strip here.
  EXPECT_EQ((std::set<uint16_t>{132, 133, 149, 303, 518, 530, 531, 532, 848, 849, 850, 873, 874, 895, 896,
                                897, 940, 6034, 6191}),
            bitmaps);

  EXPECT_EQ(1u, OfType(kTypeGroupIcon).size());
  auto icon = ParseIconGroup(set_->Data(kTypeGroupIcon, Id(128), kChinesePrc));
  ASSERT_TRUE(icon);
  EXPECT_EQ(4u, icon->size());
  // A group holds only the numbers of its images; the images are resources of their own and have
  // to be looked up one by one.
  for (const GroupMember& m : *icon) EXPECT_TRUE(ParseIconImage(set_->Data(kTypeIcon, Id(m.image_id))));

  std::set<uint16_t> groups, images;
  for (const Entry* e : OfType(kTypeGroupCursor)) {
    groups.insert(e->name.number());
    auto g = ParseCursorGroup(e->data);
    ASSERT_TRUE(g);
    for (const GroupMember& m : *g) {
      images.insert(m.image_id);
      auto cur = ParseCursor(set_->Data(kTypeCursor, Id(m.image_id)));
      ASSERT_TRUE(cur) << m.image_id;
      // The hot spot must lie within the image: at a width of 32 the columns run from 0 to 31.
      EXPECT_LT(cur->hot_x, cur->image.width);
    }
  }
  EXPECT_EQ((std::set<uint16_t>{180, 242, 243, 954, 955, 6105}), groups);
  EXPECT_EQ((std::set<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}), images);
  // The groups refer to the images 1 to 8. With eight cursor resources in all, none is left that
  // no group uses.
  EXPECT_EQ(8u, OfType(kTypeCursor).size());
}

TEST_F(LocEN, AgreementAndVersion) {
  // The type of this resource is named by the text "RTF" rather than by a number.
  const auto rtf = set_->Data(Id(u"RTF"), Id(900), kChinesePrc);
  const std::string text(rtf.begin(), rtf.end());
  EXPECT_EQ(0u, text.rfind("{\\rtf1", 0));
  EXPECT_NE(std::string::npos, text.find("Service Agreement"));
  // RTF groups are enclosed in braces, so a text that was cut off would normally leave more
  // opening than closing ones. Every brace character counts, escaped or not.
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), std::count(text.begin(), text.end(), '}'));

  auto ver = ParseVersion(set_->Data(kTypeVersion, Id(1), kChinesePrc));
  ASSERT_TRUE(ver);
  // The version is stored twice, as numbers here and as the strings compared below, and the two
  // must be kept in step.
  EXPECT_EQ((std::vector<uint16_t>{1, 1, 0, 0}),
            std::vector<uint16_t>(ver->file_version, ver->file_version + 4));
  EXPECT_EQ((std::vector<uint16_t>{1, 1, 0, 0}),
            std::vector<uint16_t>(ver->product_version, ver->product_version + 4));
  const std::map<std::u16string, std::u16string> values = {
      {u"FileDescription", u"LocEN Dynamic Link Library"},
      {u"InternalName", u"LocEN"},
      {u"OriginalFilename", u"LocEN.dll"},
      {u"ProductName", u"LocEN Dynamic Link Library"},
      {u"FileVersion", u"1.1.0.0"},
      {u"ProductVersion", u"1.1.0.0"},
  };
  // The key joins two hexadecimal numbers: language 0804, which is 2052, and code page 04e4, which
  // is 1252.
  const VersionNode* table = ver->root.Child({u"StringFileInfo", u"080404e4"});
  ASSERT_NE(nullptr, table);
  for (const auto& [key, value] : values) {
    const VersionNode* n = table->Child({key});
    ASSERT_NE(nullptr, n) << U8(key);
    EXPECT_EQ(value, n->text);
  }
  const VersionNode* tr = ver->root.Child({u"VarFileInfo", u"Translation"});
  ASSERT_NE(nullptr, tr);
  // These are two 16-bit numbers, low byte first: 04 08 reads as 0x0804 and E4 04 as 0x04E4. They
  // must name the same pair as the table key above.
  EXPECT_EQ((std::vector<uint8_t>{0x04, 0x08, 0xE4, 0x04}), tr->bytes);  // 0x0804, code page 1252
}

TEST_F(LocEN, TreeMatchesLlvmReadobj) {
  // Every resource with its type, name, language and size, as the LLVM tools list the file that
  // the build embedded.
  const auto theirs = restest::ReadobjRows(LOCEN_RES);
  // Compares with a reader that shares no code with ResourceSet, so a mistake in our own parsing
  // cannot hide on both sides.
  EXPECT_EQ(theirs, restest::OurRows(*set_));
  // The first column holds the type as text, with a # before a number. The counts below repeat
  // those of the earlier tests but rest on the rows of the LLVM tool.
  auto ofType = [&](const char* type) {
    return std::count_if(theirs.begin(), theirs.end(),
                         [&](const restest::Row& r) { return std::get<0>(r) == type; });
  };
  EXPECT_EQ(269, ofType("#6"));   // string blocks
  EXPECT_EQ(221, ofType("#5"));   // dialogs
  EXPECT_EQ(53, ofType("#4"));    // menus
  EXPECT_EQ(19, ofType("#2"));    // bitmaps
  EXPECT_EQ(6, ofType("#12"));    // cursor groups
  EXPECT_EQ(10, ofType("#241"));  // toolbars
}

}  // namespace

// The resources of Updater.exe itself, read from the built program: the dialog templates
// field by field, the string table against the portable one, the icon group, the version
// resource and the manifest.
#include "app/win32/resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/win32/child_process.h"
#include "updater/strings.h"
// After the project's headers (see windows_headers.h).
#include "platform/win32/windows_headers.h"

namespace r9 {
namespace {

// Language ids for FindResourceExA: English (United States) is 1033 and Japanese 1041, the numbers
// the failure messages name.
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
const WORD kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);

class UpdaterResources : public ::testing::Test {
 protected:
  // Loads the built Updater.exe once for the whole suite as a data file and image resource, so its
  // resources are read without running its code; a failed load leaves module_ null and SetUp then
  // fails every test.
  static void SetUpTestSuite() {
    const std::string path = test::ExecutableFolder() + R9_UPDATER_FROM_TESTS;
    module_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  }
  static void TearDownTestSuite() {
    if (module_) FreeLibrary(module_);
  }
  void SetUp() override { ASSERT_NE(module_, nullptr) << "Updater.exe not found beside the tests"; }

  // The bytes of one resource in one language; empty when there is none.
  static std::vector<uint8_t> Resource(LPCSTR type, LPCSTR name, WORD language) {
    // The lookup is for that exact language; a missing resource gives an empty vector, which
    // callers test before parsing, and found bytes are copied out, SizeofResource of them.
    HRSRC info = FindResourceExA(module_, type, name, language);
    if (info == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module_, info)));
    return std::vector<uint8_t>(bytes, bytes + SizeofResource(module_, info));
  }

  // Shared by every test of the suite; null until SetUpTestSuite loads the file.
  static HMODULE module_;
};
HMODULE UpdaterResources::module_ = nullptr;

// Reads an extended dialog template.
class TemplateReader {
 public:
  // Holds a reference, not a copy, so the vector must outlive the reader. Reads past the end
  // return 0 but still move the position, so one Overrun check after parsing catches any
  // shortfall.
  explicit TemplateReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint16_t Word() {
    uint16_t v = 0;
    if (at_ + 2 <= bytes_.size()) std::memcpy(&v, &bytes_[at_], 2);
    at_ += 2;
    return v;
  }
  uint32_t Dword() {
    uint32_t v = 0;
    if (at_ + 4 <= bytes_.size()) std::memcpy(&v, &bytes_[at_], 4);
    at_ += 4;
    return v;
  }
  // Past the end it yields 0 and still advances, as Word and Dword do.
  uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : (at_++, 0); }
  std::string String() {  // UTF-16, as UTF-8
    std::wstring s;
    // Stops at the terminating zero or once the position has passed the end, so a template cut off
    // inside a string ends the loop instead of reading on.
    for (uint16_t c = Word(); c != 0 && at_ <= bytes_.size(); c = Word()) s += wchar_t(c);
    return Utf8(s);
  }
  // A name or an ordinal: "#n" for an ordinal.
  std::string NameOrOrdinal() {
    // A first word of 0xFFFF marks an ordinal and the next word is its number, giving e.g. "#128";
    // a leading 0 word reads as an empty name through String.
    if (Peek() == 0xFFFF) {
      Word();
      return "#" + std::to_string(Word());
    }
    return String();
  }
  uint16_t Peek() const {
    uint16_t v = 0;
    if (at_ + 2 <= bytes_.size()) std::memcpy(&v, &bytes_[at_], 2);
    return v;
  }
  // Rounds up to a multiple of four counted from the buffer's start: 13 becomes 16, 16 stays 16.
  void AlignDword() { at_ = (at_ + 3) & ~size_t(3); }
  bool Overrun() const { return at_ > bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

// The field order is the order the tests' brace lists follow: exStyle, style, x, y, cx, cy, id,
// class, text; reordering the fields would misread every list.
struct Item {
  uint32_t exStyle, style;
  int16_t x, y, cx, cy;
  // Read as a DWORD and cast, so 0xFFFFFFFF shows as -1, the id the static texts carry.
  int32_t id;
  std::string cls, text;
};

// The dialog's header as Parse reads it, with its controls in template order.
struct Template {
  uint32_t exStyle, style;
  int16_t x, y, cx, cy;
  std::string menu, cls, caption;
  uint16_t points, weight;
  uint8_t italic, charset;
  std::string font;
  std::vector<Item> items;
};

// Maps the four atoms the templates use to their class names and upper-cases any other name, so
// "msctls_progress32" becomes "MSCTLS_PROGRESS32"; an unlisted ordinal stays as "#n".
std::string ClassName(std::string cls) {
  // The predefined classes are stored as atoms; a name compares without regard to case.
  if (cls == "#128") return "BUTTON";
  if (cls == "#129") return "EDIT";
  if (cls == "#130") return "STATIC";
  if (cls == "#133") return "COMBOBOX";
  for (char& c : cls) c = char(std::toupper(static_cast<unsigned char>(c)));
  return cls;
}

// Walks an extended dialog template in its stored order: header, menu, class, caption, font block,
// then count controls, each starting on a four-byte boundary. The font fields are read
// unconditionally. Mismatches are EXPECTs, so parsing carries on and returns what it read.
Template Parse(const std::vector<uint8_t>& bytes) {
  TemplateReader r(bytes);
  Template t{};
  EXPECT_EQ(r.Word(), 1) << "dlgVer";
  EXPECT_EQ(r.Word(), 0xFFFF) << "an extended template";
  r.Dword();  // help id
  t.exStyle = r.Dword();
  t.style = r.Dword();
  // The number of controls, kept to drive the loop below.
  const uint16_t count = r.Word();
  t.x = int16_t(r.Word());
  t.y = int16_t(r.Word());
  t.cx = int16_t(r.Word());
  t.cy = int16_t(r.Word());
  t.menu = r.NameOrOrdinal();
  t.cls = r.NameOrOrdinal();
  t.caption = r.String();
  t.points = r.Word();
  t.weight = r.Word();
  t.italic = r.Byte();
  t.charset = r.Byte();
  t.font = r.String();
  for (uint16_t i = 0; i < count; ++i) {
    r.AlignDword();
    Item item{};
    r.Dword();  // help id
    item.exStyle = r.Dword();
    item.style = r.Dword();
    item.x = int16_t(r.Word());
    item.y = int16_t(r.Word());
    item.cx = int16_t(r.Word());
    item.cy = int16_t(r.Word());
    item.id = int32_t(r.Dword());
    item.cls = ClassName(r.NameOrOrdinal());
    item.text = r.NameOrOrdinal();
    // Creation data: a length word, then that many bytes, skipped unread.
    const uint16_t extra = r.Word();
    for (uint16_t b = 0; b < extra; ++b) r.Byte();
    t.items.push_back(item);
  }
  // A read past the buffer anywhere, header or controls, shows up in this one check.
  EXPECT_FALSE(r.Overrun());
  return t;
}

// Compares control by control in order once the counts match; exStyle is checked against 0 rather
// than the expected value, so no control may have one. The trace names the 1-based position and
// expected id in each failure.
void ExpectItems(const Template& t, const std::vector<Item>& expected) {
  ASSERT_EQ(t.items.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Item& a = t.items[i];
    const Item& e = expected[i];
    SCOPED_TRACE("control #" + std::to_string(i + 1) + " id " + std::to_string(e.id));
    EXPECT_EQ(a.id, e.id);
    EXPECT_EQ(a.cls, e.cls);
    EXPECT_EQ(a.text, e.text);
    EXPECT_EQ(a.x, e.x);
    EXPECT_EQ(a.y, e.y);
    EXPECT_EQ(a.cx, e.cx);
    EXPECT_EQ(a.cy, e.cy);
    EXPECT_EQ(a.style, e.style) << std::hex << a.style;
    EXPECT_EQ(a.exStyle, 0u);
  }
}

TEST_F(UpdaterResources, MainDialogTemplate) {
  // Dialog 103 (type 5, RT_DIALOG) in English; its Japanese copy is compared with it in another
  // test.
  const std::vector<uint8_t> bytes = Resource(MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(103), kEnglishUs);
  ASSERT_FALSE(bytes.empty()) << "template 103 in language 1033";
  const Template t = Parse(bytes);
  EXPECT_EQ(t.style, 0x90C800C0u);
  EXPECT_EQ(t.exStyle, 0x00040000u);
  EXPECT_EQ(t.x, 0);
  EXPECT_EQ(t.y, 0);
  EXPECT_EQ(t.cx, 239);
  EXPECT_EQ(t.cy, 161);
  EXPECT_EQ(t.menu, "");
  EXPECT_EQ(t.cls, "");
  EXPECT_EQ(t.caption, "");
  EXPECT_EQ(t.points, 9);
  EXPECT_EQ(t.weight, 0);
  EXPECT_EQ(t.italic, 0);
  EXPECT_EQ(t.charset, 1);
  EXPECT_EQ(t.font, "MS UI Gothic");
  ExpectItems(t, {
                     {0, 0x50010001, 119, 138, 50, 16, 1, "BUTTON", "Execute"},
                     {0, 0x50010000, 182, 138, 50, 16, 2, "BUTTON", "Exit"},
                     {0, 0x50020000, 7, 7, 225, 8, -1, "STATIC", "MIDI IN"},
                     {0, 0x50020000, 7, 37, 225, 8, -1, "STATIC", "MIDI OUT"},
                     {0, 0x50210003, 7, 15, 225, 115, 1000, "COMBOBOX", ""},
                     {0, 0x50210003, 7, 45, 225, 115, 1001, "COMBOBOX", ""},
                     {0, 0x50800000, 7, 107, 225, 14, 1002, "MSCTLS_PROGRESS32", ""},
                     {0, 0x50010880, 12, 91, 220, 12, 1003, "EDIT", ""},
                     {0, 0x50010001, 145, 65, 87, 16, 1004, "BUTTON", "Rescan Device"},
                     {0, 0x5000000E, 7, 134, 20, 20, 1005, "STATIC", ""},
                     {0, 0x50010880, 12, 78, 29, 12, 1006, "EDIT", ""},
                     {0, 0x50010000, 26, 140, 62, 14, 1007, "BUTTON", "Version Check"},
                 });
}

TEST_F(UpdaterResources, AboutBoxTemplate) {
  const std::vector<uint8_t> bytes = Resource(MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(100), kEnglishUs);
  ASSERT_FALSE(bytes.empty()) << "template 100 in language 1033";
  const Template t = Parse(bytes);
  EXPECT_EQ(t.style, 0x80C800C0u);
  EXPECT_EQ(t.exStyle, 0u);
  EXPECT_EQ(t.cx, 235);
  EXPECT_EQ(t.cy, 72);  // twelve units more than the classic box, for the logs' folder
  EXPECT_EQ(t.caption, "About KORVEN R9 Updater");
  EXPECT_EQ(t.points, 9);
  EXPECT_EQ(t.charset, 1);
  EXPECT_EQ(t.font, "MS UI Gothic");
  ASSERT_EQ(t.items.size(), 5u);
  // The notice is taken from the template itself, so the list below checks its place and style but
  // not its words; only its being non-empty is tested.
  const std::string notice = t.items[1].text;  // the wording is ours
  EXPECT_FALSE(notice.empty());
  ExpectItems(t, {
                     {0, 0x50000003, 11, 17, 20, 20, -1, "STATIC", "#128"},
                     {0, 0x50020000, 40, 44, 188, 8, -1, "STATIC", notice},
                     {0, 0x50030001, 178, 6, 50, 16, 1, "BUTTON", "OK"},
                     {0, 0x50010800, 39, 19, 134, 14, 1003, "EDIT", ""},
                     {0, 0x50010880, 40, 56, 188, 10, 1008, "EDIT", ""},
                 });
}

// For each entry of the portable table, LoadStringA must give its text and the English string
// block holding it must exist.
TEST_F(UpdaterResources, StringTableEqualsThePortableTable) {
  for (const StringEntry& entry : kStringTable) {
    SCOPED_TRACE(entry.symbol);
    char text[512] = {};
    const int length = LoadStringA(module_, UINT(entry.id), text, sizeof text);
    // LoadStringA returns 0 for a missing string; the guard turns that into an empty string to
    // compare, never a negative size.
    EXPECT_EQ(std::string(text, size_t(length > 0 ? length : 0)), entry.text);
    // In the English (United States) block of its sixteen.
    EXPECT_NE(FindResourceExA(module_, MAKEINTRESOURCEA(6), MAKEINTRESOURCEA(entry.id / 16 + 1), kEnglishUs), nullptr);
  }
  char none[16] = {};
  // Id 128 would be the first string of block 9 (128 / 16 + 1).
  EXPECT_EQ(LoadStringA(module_, 128, none, sizeof none), 0) << "no string beyond 127";
}

// The Japanese templates are the English ones with other texts: the same ids, classes, order,
// places, sizes and styles, the texts from the table's Japanese column.
TEST_F(UpdaterResources, JapaneseTemplatesDifferOnlyInTheirTexts) {
  // Each entry gives the Japanese caption and each control's expected text, in the English
  // template's control order.
  const struct {
    int id;
    std::string caption;
    std::vector<std::string> texts;  // per control
  } templates[] = {
      {103, "", {"実行", "終了", "MIDI IN", "MIDI OUT", "", "", "", "", "デバイス再検索", "", "", "Ver. 確認"}},
      {100,
       UiText(TXT_ABOUT_CAPTION, Language::Japanese),
       {"#128", UiText(TXT_ABOUT_TEMPLATE_NOTICE, Language::Japanese), "OK", "", ""}},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE("template " + std::to_string(t.id));
    const std::vector<uint8_t> en = Resource(MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(t.id), kEnglishUs);
    const std::vector<uint8_t> ja = Resource(MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(t.id), kJapanese);
    ASSERT_FALSE(ja.empty()) << "no template in language 1041";
    const Template e = Parse(en);
    const Template j = Parse(ja);
    EXPECT_EQ(j.style, e.style);
    EXPECT_EQ(j.exStyle, e.exStyle);
    EXPECT_EQ(std::vector<int>({j.x, j.y, j.cx, j.cy}), std::vector<int>({e.x, e.y, e.cx, e.cy}));
    EXPECT_EQ(j.caption, t.caption);
    EXPECT_EQ(j.font, e.font);
    EXPECT_EQ(j.points, e.points);
    EXPECT_EQ(j.charset, e.charset);
    // Starts from the English controls and swaps in only the texts, so ExpectItems then demands
    // identical ids, classes, places, sizes and styles.
    std::vector<Item> expected = e.items;
    ASSERT_EQ(expected.size(), t.texts.size());
    for (size_t i = 0; i < expected.size(); ++i) expected[i].text = t.texts[i];
    ExpectItems(j, expected);
  }
  // The English texts are the table's English column, the Japanese ones its Japanese column.
  const Template main = Parse(Resource(MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(103), kEnglishUs));
  // Pairs of control index in template 103 and string id, in the order MainDialogTemplate lists: 0
  // is Execute, 8 Rescan Device, 11 Version Check.
  const int controls[][2] = {{0, TXT_EXECUTE},  {1, TXT_EXIT},          {2, TXT_MIDI_IN},
                             {3, TXT_MIDI_OUT}, {8, TXT_RESCAN_DEVICE}, {11, TXT_VERSION_CHECK}};
  for (auto [index, id] : controls) {
    EXPECT_EQ(main.items[size_t(index)].text, LoadString(id));
    EXPECT_EQ(templates[0].texts[size_t(index)], UiText(id, Language::Japanese));
  }
}

TEST_F(UpdaterResources, JapaneseStringTableEqualsTheTablesJapaneseColumn) {
  for (const StringEntry& entry : kStringTable) {
    SCOPED_TRACE(entry.symbol);
    // A block holds sixteen strings, each a length word then that many UTF-16 units, a missing one
    // being a zero length; for id 37 the block is 3 and the five strings before it are skipped.
    const std::vector<uint8_t> block = Resource(MAKEINTRESOURCEA(6), MAKEINTRESOURCEA(entry.id / 16 + 1), kJapanese);
    ASSERT_FALSE(block.empty());
    TemplateReader r(block);
    for (int i = 0; i < entry.id % 16; ++i)
      for (uint16_t n = r.Word(); n > 0; --n) r.Word();
    std::wstring text;
    // The string is counted, not zero-terminated; TemplateReader serves here only as a word
    // reader.
    for (uint16_t n = r.Word(); n > 0; --n) text += wchar_t(r.Word());
    EXPECT_EQ(Utf8(text), entry.ja);
  }
}

TEST_F(UpdaterResources, IconGroupHoldsNineImagesInOrder) {
  // The group (type 14) starts with reserved 0, type 1 and a count, then one entry per image:
  // width, height, colour count, reserved, planes, bit count, byte size and the image's id.
  const std::vector<uint8_t> group = Resource(MAKEINTRESOURCEA(14), MAKEINTRESOURCEA(128), kJapanese);
  ASSERT_GE(group.size(), 6u) << "icon group 128 in language 1041";
  TemplateReader r(group);
  EXPECT_EQ(r.Word(), 0);
  EXPECT_EQ(r.Word(), 1);
  const uint16_t count = r.Word();
  ASSERT_EQ(count, 9);
  // Images run through the three sizes within each depth: image 4 is 32 by 32 at 8 bits (sizes[4 %
  // 3], depths[4 / 3]).
  const int sizes[] = {48, 32, 16};
  const int depths[] = {4, 8, 24};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    const int size = sizes[i % 3];
    const int depth = depths[i / 3];
    const int width = r.Byte();
    const int height = r.Byte();
    const int colours = r.Byte();
    r.Byte();
    r.Word();  // planes
    const int bitCount = r.Word();
    r.Dword();
    const uint16_t id = r.Word();
    EXPECT_EQ(width, size);
    EXPECT_EQ(height, size);
    EXPECT_EQ(bitCount, depth);
    // Only the 4-bit images declare a colour count, 16; deeper ones store 0.
    EXPECT_EQ(colours, depth == 4 ? 16 : 0);
    // The entry's id names an icon image (type 3) whose data begins with a BITMAPINFOHEADER.
    const std::vector<uint8_t> image = Resource(MAKEINTRESOURCEA(3), MAKEINTRESOURCEA(id), kJapanese);
    ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER header;
    std::memcpy(&header, image.data(), sizeof header);
    EXPECT_EQ(header.biWidth, size);
    EXPECT_EQ(header.biHeight, 2 * size);  // colour bits and mask
    EXPECT_EQ(header.biBitCount, depth);
  }
  // It loads as the window's icon.
  EXPECT_NE(LoadIconA(module_, MAKEINTRESOURCEA(128)), nullptr);
}

std::string VersionString(const std::vector<uint8_t>& info, const char* name) {
  char* value = nullptr;
  UINT length = 0;
  const std::string path = std::string("\\StringFileInfo\\041103a4\\") + name;
  if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr)
    return "<none>";
  return std::string(value);
}

TEST_F(UpdaterResources, VersionResource) {
  const std::string path = test::ExecutableFolder() + R9_UPDATER_FROM_TESTS;
  DWORD ignored = 0;
  // Reads the version from the file on disk through the version API, not from the loaded module.
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, DWORD(VOS__WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
  EXPECT_EQ(VersionString(info, "FileDescription"), "Updater");
  EXPECT_EQ(VersionString(info, "InternalName"), "Updater.exe");
  EXPECT_EQ(VersionString(info, "ProductName"), "R9");
  EXPECT_EQ(VersionString(info, "FileVersion"), "1,0,0,0");
  EXPECT_EQ(VersionString(info, "ProductVersion"), "1,0,0,0");
  EXPECT_NE(VersionString(info, "CompanyName"), "<none>");
  EXPECT_NE(VersionString(info, "LegalCopyright"), "<none>");
}

TEST_F(UpdaterResources, ManifestAsksForNothingMore) {
  // The manifest is resource 1 of type 24 (RT_MANIFEST); the checks below look for substrings in
  // its raw text rather than parsing the XML.
  HRSRC info = FindResourceA(module_, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  ASSERT_NE(info, nullptr);
  const char* text = static_cast<const char*>(LockResource(LoadResource(module_, info)));
  const std::string manifest(text, SizeofResource(module_, info));
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
  EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
  EXPECT_EQ(manifest.find("Common-Controls"), std::string::npos) << "classic controls: no version 6";
  EXPECT_EQ(manifest.find("dependency"), std::string::npos);
}

TEST_F(UpdaterResources, CarriesTheSixImages) {
  // Resources with these ids and the custom type name "BIN" must be found; only their presence is
  // checked, not their bytes.
  for (int id : {129, 133, 136, 139, 142, 147}) {
    EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(id), "BIN"), nullptr) << id;
  }
}

}  // namespace
}  // namespace r9

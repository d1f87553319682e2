// The resource script as the program reads it: the templates, initial data, string and images
// generated from res/quintara.rc at build time, and the reader's styles and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "platform/afx/afx.h"
#include "res/rcdata.h"
#include "res/rcscript.h"
#include "res/resource.h"

namespace {

using platform::afx::WindowKind;
using K = WindowKind;

// Window style bits, spelled as the resource script spells them.
constexpr std::uint32_t WS_POPUP = 0x80000000, WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000,
                        WS_CAPTION = 0x00C00000, WS_BORDER = 0x00800000, WS_VSCROLL = 0x00200000,
                        WS_SYSMENU = 0x00080000, WS_GROUP = 0x00020000, WS_TABSTOP = 0x00010000,
                        WS_MINIMIZEBOX = 0x00020000, WS_MAXIMIZEBOX = 0x00010000;
constexpr std::uint32_t DS_SETFONT = 0x40, DS_MODALFRAME = 0x80, DS_CENTER = 0x0800;
constexpr std::uint32_t WS_EX_TRANSPARENT = 0x20, WS_EX_WINDOWEDGE = 0x100, WS_EX_CLIENTEDGE = 0x200,
                        WS_EX_STATICEDGE = 0x20000, WS_EX_APPWINDOW = 0x40000;
// These are numbers in the low five bits, not independent flags: SS_ICON has the same bits as
// SS_CENTER and SS_RIGHT together. Mask the field and compare it whole.
constexpr std::uint32_t SS_LEFT = 0, SS_CENTER = 1, SS_RIGHT = 2, SS_ICON = 3;
// The button types are numbers as well, and their meaning depends on the window class:
// BS_AUTOCHECKBOX has the same value as SS_ICON.
constexpr std::uint32_t BS_PUSHBUTTON = 0, BS_DEFPUSHBUTTON = 1, BS_AUTOCHECKBOX = 3, BS_GROUPBOX = 7,
                        BS_LEFTTEXT = 0x20, BS_CENTER = 0x300;
constexpr std::uint32_t CBS_SIMPLE = 1, CBS_DROPDOWN = 2, CBS_SORT = 0x100, PBS_SMOOTH = 1;
constexpr std::uint32_t kChild = WS_CHILD | WS_VISIBLE;
// Adds up to 0x50210102, the value a failing comparison prints in hex.
constexpr std::uint32_t kCombo = kChild | CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP;
constexpr std::uint32_t kSmoothBar = kChild | PBS_SMOOTH | WS_BORDER;
constexpr std::uint32_t kCheck = kChild | BS_AUTOCHECKBOX | WS_TABSTOP;
// An extended style, so it belongs in the last column of the tables below. Its value equals
// BS_LEFTTEXT, so a mix-up of the columns would still compile.
constexpr std::uint32_t kClear = WS_EX_TRANSPARENT;

// The tables fill this by position, so the order of the fields is part of how each row reads. The
// text pointer is borrowed and has to outlive the comparison.
struct ExpectedControl {
    WindowKind kind;
    int id;
    const wchar_t* text;
    // Dialog units as the script gives them, not pixels.
    int x, y, cx, cy;
    std::uint32_t style, exStyle;
};

// Compares by position, because the order of the controls is the tab order and because IDC_STATIC
// occurs many times, which rules out a lookup by id. The image id is not compared here; a test
// that cares checks it separately.
void ExpectControls(const res::DialogResource& dialog, const std::vector<ExpectedControl>& expected) {
    // Guards the indexing below. A failure returns from this helper only, and the calling test
    // carries on.
    ASSERT_EQ(dialog.controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& want = expected[i];
        const auto& have = dialog.controls[i];
        // The index is needed next to the id, since several labels share the id -1.
        SCOPED_TRACE("control " + std::to_string(i) + " (id " + std::to_string(want.id) + ")");
        EXPECT_EQ(have.kind, want.kind);
        EXPECT_EQ(have.id, want.id);
        // Compares the characters, not the pointers.
        EXPECT_STREQ(have.text, want.text);
        EXPECT_EQ(have.x, want.x);
        EXPECT_EQ(have.y, want.y);
        EXPECT_EQ(have.cx, want.cx);
        EXPECT_EQ(have.cy, want.cy);
        EXPECT_EQ(have.style, want.style) << std::hex << have.style << " != " << want.style;
        EXPECT_EQ(have.exStyle, want.exStyle) << std::hex << have.exStyle << " != " << want.exStyle;
    }
}

TEST(ResourceScript, MainDialogTemplateInTabOrder) {
    const res::DialogResource* d = res::FindDialog(IDD_QUINTARA_DIALOG);
    // Has to end the test, as each line below reads through the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->caption, L"Halvern Serial Port Test Utility");
    EXPECT_STREQ(d->fontFace, L"Microsoft Sans Serif");
    EXPECT_EQ(d->fontPoints, 8);
    EXPECT_EQ(d->cx, 328);
    EXPECT_EQ(d->cy, 300);
    // Pop-up with caption, system menu and modal frame, centred, no minimise or maximise box.
    EXPECT_EQ(d->style, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT);
    // On a child control these same two bits mean WS_GROUP and WS_TABSTOP, so the mask has this
    // sense only for the style of the dialog itself.
    EXPECT_EQ(d->style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
    EXPECT_EQ(d->exStyle, WS_EX_APPWINDOW | WS_EX_STATICEDGE | WS_EX_CLIENTEDGE | WS_EX_WINDOWEDGE);
    // A control that is moved in the script, even with nothing else changed, fails here at its
    // index and at those it displaces.
    ExpectControls(*d, {
        {K::Static, IDC_STATIC, L"Device 1 (DUT)", 12, 10, 51, 8, kChild | SS_LEFT, kClear},
        {K::Static, IDC_STATIC, L"Device 2", 33, 31, 30, 8, kChild | SS_LEFT, kClear},
        {K::ComboBox, IDC_DEVICE1, L"", 69, 8, 68, 57, kCombo, 0},
        {K::ComboBox, IDC_DEVICE2, L"", 69, 28, 68, 57, kCombo, 0},
        {K::CheckBox, IDC_LOOPBACK, L"Enable Loopback", 143, 10, 69, 10, kCheck | BS_LEFTTEXT, kClear},
        {K::GroupBox, IDC_STATIC, L"Device Functionality Check", 12, 65, 307, 196, kChild | BS_GROUPBOX | BS_CENTER, 0},
        {K::Static, IDC_STATIC, L"Baud Rate Integrity Check", 67, 82, 86, 8, kChild | SS_RIGHT, kClear},
        {K::Static, IDC_STATIC, L"UART Data Bits Check", 79, 109, 74, 8, kChild | SS_RIGHT, kClear},
        {K::Static, IDC_STATIC, L"UART Data Parity Functionality Check", 31, 136, 122, 8, kChild | SS_RIGHT, kClear},
        {K::Static, IDC_STATIC, L"UART Transaction STOP Duration Test", 35, 163, 118, 8, kChild | SS_RIGHT, kClear},
        {K::Static, IDC_STATIC, L"Data Flow Control Check", 73, 189, 80, 8, kChild | SS_RIGHT, kClear},
        {K::MfcButton, IDC_RUN_PAUSE, L"&Run Test", 243, 266, 78, 29, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
        {K::ProgressBar, IDC_PROG_BAUDRATE, L"", 168, 79, 134, 14, kSmoothBar, kClear},
        {K::ProgressBar, IDC_PROG_STOPBITS, L"", 168, 159, 134, 14, kSmoothBar, kClear},
        {K::ProgressBar, IDC_PROG_PARITY, L"", 168, 132, 134, 14, kSmoothBar, kClear},
        {K::ProgressBar, IDC_PROG_DATABITS, L"", 168, 105, 134, 14, kSmoothBar, kClear},
        {K::ProgressBar, IDC_PROG_FLOWCONTROL, L"", 168, 186, 134, 14, kSmoothBar, kClear},
        {K::Static, IDC_STATUS_PICTURE, L"", 221, 6, 88, 59, kChild | WS_BORDER, 0},
        {K::Static, IDC_STATUS_TEXT, L"", 10, 275, 217, 12, kChild | SS_CENTER, 0},
        {K::CheckBox, IDC_YCABLE, L"Enable Y Cable Check for DCD and RI", 18, 213, 135, 14, kCheck, 0},
        {K::ProgressBar, IDC_PROG_YCONNECTION, L"", 168, 212, 134, 14, kChild | WS_BORDER, 0},
        {K::ProgressBar, IDC_PROG_CONFIGMEMORY, L"", 168, 239, 134, 14, kSmoothBar, kClear},
        {K::CheckBox, IDC_CONFIG_MEMORY, L"Device Flash Memory Integrity Check", 24, 240, 128, 14, kCheck, 0},
        {K::Static, IDC_YCABLE_LABEL, L"Y Cable Device", 13, 50, 50, 8, kChild | SS_LEFT, kClear},
        {K::ComboBox, IDC_YCABLE_DEVICE, L"", 69, 48, 68, 57, kCombo, 0},
    });
}

TEST(ResourceScript, AboutBoxTemplate) {
    const res::DialogResource* d = res::FindDialog(IDD_ABOUTBOX);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->caption, L"About Quintara");
    EXPECT_STREQ(d->fontFace, L"MS Shell Dlg");
    EXPECT_EQ(d->fontPoints, 8);
    EXPECT_EQ(d->cx, 170);
    EXPECT_EQ(d->cy, 62);
    EXPECT_EQ(d->style, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT);
    // Checked before ExpectControls does it again, because controls 0 and 2 are indexed directly
    // on the way there.
    ASSERT_EQ(d->controls.size(), 4u);
    // An ICON statement names its picture by id, so the reference is found in imageId while the
    // control's text stays empty.
    EXPECT_EQ(d->controls[0].imageId, static_cast<unsigned>(IDR_MAINFRAME));
    // The row for this control below is given the control's own text and so cannot fail on it;
    // this line is the one that checks it.
    EXPECT_STRNE(d->controls[2].text, L"");  // the second line's wording is ours
    ExpectControls(*d, {
        {K::Static, IDC_STATIC, L"", 14, 14, 21, 20, kChild | SS_ICON, 0},
        {K::Static, IDC_STATIC, L"Quintara, Version 1.0", 42, 14, 114, 8, kChild | SS_LEFT | WS_GROUP, 0},
        {K::Static, IDC_STATIC, d->controls[2].text, 42, 26, 114, 8, kChild | SS_LEFT | WS_GROUP, 0},
        {K::Button, platform::afx::IDOK, L"OK", 113, 41, 50, 14, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    });
}

// What the framework gets: the same templates, the initial data and the string.
TEST(ResourceScript, FrameworkTableCarriesInitialDataAndString) {
    using platform::afx::FindDialogTemplate;
    const auto* main = FindDialogTemplate(IDD_QUINTARA_DIALOG);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->items.size(), 25u);
    // One flat list of control id and entry for the whole dialog. The comparison includes the
    // order: COM2 comes before COM1 for each box, although the boxes have CBS_SORT.
    std::vector<std::pair<int, std::wstring>> combos;
    for (int id : {IDC_DEVICE1, IDC_DEVICE2, IDC_YCABLE_DEVICE}) {
        combos.emplace_back(id, L"COM2");
        combos.emplace_back(id, L"COM1");
    }
    EXPECT_EQ(main->comboItems, combos);
    // The single entry is bound by reference on the next line, so a wrong count has to stop the
    // test first.
    ASSERT_EQ(main->buttonLooks.size(), 1u);
    const auto& [buttonId, look] = main->buttonLooks[0];
    EXPECT_EQ(buttonId, IDC_RUN_PAUSE);
    EXPECT_TRUE(look.imageOnLeft);
    EXPECT_FALSE(look.autoSize);
    EXPECT_TRUE(look.tooltipShowsFullText);
    EXPECT_EQ(look.style, 4);
    EXPECT_EQ(look.cursorType, 11);
    EXPECT_EQ(main->buttonTooltips, (std::vector<std::pair<int, std::wstring>>{{IDC_RUN_PAUSE, L"Run Test"}}));
    EXPECT_EQ(main->buttonIcons, (std::vector<std::pair<int, unsigned>>{{IDC_RUN_PAUSE, IDI_RUN}}));
    // A dialog without initial data still has a template, and its lists are simply empty.
    ASSERT_NE(FindDialogTemplate(IDD_ABOUTBOX), nullptr);
    EXPECT_TRUE(FindDialogTemplate(IDD_ABOUTBOX)->comboItems.empty());

    platform::afx::CString about;
    ASSERT_TRUE(about.LoadString(IDS_ABOUTBOX));
    // The ampersand stays in the loaded string.
    EXPECT_EQ(std::wstring(about.GetString()), L"&About Quintara...");
}

// The images: sizes and depths, and probes that tell each picture from the others.
enum class Hue { Clear, White, Red, Green, Blue, LightBlue, Yellow, Other };

// Pixels are four bytes, red, green, blue, alpha, in rows without padding: in an image 32 wide,
// pixel (16, 4) starts at byte (4 * 32 + 16) * 4 = 576. The caller keeps x and y inside the image.
Hue HueAt(const res::ImageData& image, int x, int y) {
    const std::uint8_t* p = image.rgba + (static_cast<std::size_t>(y) * image.width + x) * 4;
    const int r = p[0], g = p[1], b = p[2], a = p[3];
    // Comes first because the colour of a fully transparent pixel means nothing here. Any other
    // alpha is ignored and the pixel is judged by its colour alone.
    if (a == 0) return Hue::Clear;
    // Has to stay ahead of LightBlue: a pixel of 240, 240, 250 meets both conditions and counts as
    // white, while 180, 220, 250 fails this one and is light blue.
    if (r > 235 && g > 235 && b > 235) return Hue::White;
    if (r > 150 && g > 150 && b < 90) return Hue::Yellow;
    if (r > 150 && g < 90 && b < 90) return Hue::Red;
    if (g > 120 && r < 100 && b < 120) return Hue::Green;
    if (b > 230 && r > 150 && g > 200) return Hue::LightBlue;
    if (b > 140 && r < 80) return Hue::Blue;
    // In-between colours end here and match no probe in the table, so a probe point belongs well
    // inside an area of one colour.
    return Hue::Other;
}

// Positions are scaled to the image, so one scheme serves pictures of different sizes. They run
// from 0 to 99, not to 100.
struct ImageCase {
    unsigned id;
    bool icon;
    int size, bitsPerPixel;
    std::vector<std::tuple<int, int, Hue>> probes;  // x, y in hundredths of the size
};

TEST(ResourceScript, ImagesHaveTheirSizesAndPictures) {
    const std::vector<ImageCase> cases = {
        {IDR_MAINFRAME, true, 32, 32, {{0, 0, Hue::Clear}, {99, 0, Hue::Clear}}},
        {IDI_RUN, true, 32, 32, {{0, 0, Hue::Clear}, {50, 50, Hue::White}, {50, 15, Hue::Blue}}},
        {IDI_PAUSE, true, 32, 32, {{0, 0, Hue::Clear}, {50, 50, Hue::Blue}, {38, 50, Hue::White}}},
        {IDB_FAILED, false, 79, 24, {{0, 0, Hue::White}, {50, 50, Hue::Red}, {25, 25, Hue::Red}, {50, 20, Hue::White}}},
        {IDB_PASSED, false, 91, 24, {{0, 0, Hue::White}, {40, 72, Hue::Green}, {70, 40, Hue::Green}, {30, 30, Hue::White}}},
        {IDB_RUNNING, false, 90, 24, {{0, 0, Hue::White}, {50, 50, Hue::LightBlue}, {5, 95, Hue::White}}},
        {IDB_READY, false, 92, 24, {{0, 0, Hue::White}, {20, 30, Hue::Yellow}, {80, 55, Hue::Yellow}, {50, 90, Hue::White}}},
    };
    // An image added to the script without a row in the table fails here.
    EXPECT_EQ(res::Images().size(), cases.size());
    for (const ImageCase& c : cases) {
        SCOPED_TRACE("image " + std::to_string(c.id));
        // The lookup by kind also proves that the image is filed as an icon or as a bitmap, as the
        // row says.
        const res::ImageData* image = c.icon ? res::FindIcon(c.id) : res::FindBitmap(c.id);
        ASSERT_NE(image, nullptr);
        // The pointers are compared, so both lookups have to lead to the same entry and not just
        // to equal pictures.
        EXPECT_EQ(res::FindImage(c.id), image);
        EXPECT_EQ(image->width, c.size);
        EXPECT_EQ(image->height, c.size);
        EXPECT_EQ(image->bitsPerPixel, c.bitsPerPixel);
        EXPECT_GT(std::wcslen(image->picture), 0u);
        for (const auto& [px, py, hue] : c.probes) {
            // Maps 0 to the first pixel and 99 to the last. For a size of 79, a probe at 50 gives
            // 50 * 78 / 99 = 39, rounded down.
            const int x = px * (c.size - 1) / 99, y = py * (c.size - 1) / 99;
            EXPECT_EQ(HueAt(*image, x, y), hue) << "at " << x << "," << y;
        }
        if (!c.icon) {  // a bitmap is opaque
            // Starts at the first alpha byte and steps a whole pixel. The assertion stops at the
            // first bad pixel instead of reporting thousands.
            for (std::size_t i = 3; i < static_cast<std::size_t>(c.size * c.size * 4); i += 4)
                ASSERT_EQ(image->rgba[i], 255);
        }
    }
    EXPECT_EQ(res::FindImage(999), nullptr);
    // The id exists, but as an icon, and a lookup for the wrong kind gives null.
    EXPECT_EQ(res::FindBitmap(IDI_RUN), nullptr);

    // The framework's table takes its sizes from the same files.
    const auto& table = platform::afx::AfxApplicationResources();
    EXPECT_EQ(table.icons.size(), 3u);
    // Guards the two reads of the first entry below.
    ASSERT_EQ(table.bitmaps.size(), 4u);
    EXPECT_EQ(table.bitmaps[0].id, static_cast<unsigned>(IDB_FAILED));
    EXPECT_EQ(table.bitmaps[0].width, 79);
}

// windres, which the Windows build compiles the script with, reads the same styles, positions
// and sizes (it drops an ICON statement's size: the static sizes itself to its icon).
TEST(ResourceScript, WindresReadsTheSameTemplates) {
    const std::string windres = QUINTARA_WINDRES, include = QUINTARA_MINGW_INCLUDE, cpp = QUINTARA_CPP;
    if (windres.empty() || include.empty() || cpp.empty())
        GTEST_SKIP() << "windres, the mingw-w64 headers or cpp were not found when configuring";
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("rc_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string res = (dir / "q.res").string(), rc = (dir / "q.rc").string();
    const std::string compile = windres + " --preprocessor=" + cpp +
                                " --preprocessor-arg=-DRC_INVOKED --preprocessor-arg=-D_WIN32"
                                " --preprocessor-arg=-D_WIN64 -I " + include + " -I " QUINTARA_RES_DIR
                                " -i " QUINTARA_RES_DIR "/quintara.rc -O res -o " + res;
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
    // The second run turns the compiled resource back into script text, in which the symbols have
    // become numbers. The loop below relies on that, and on finding each statement on one line.
    ASSERT_EQ(std::system((windres + " -i " + res + " -O rc -o " + rc).c_str()), 0);
    std::ifstream in(rc);
    // STYLE is first and EXSTYLE second; a line that does not appear leaves its zero.
    std::map<unsigned, std::pair<std::uint32_t, std::uint32_t>> dialogStyles;
    std::map<unsigned, std::vector<std::vector<long long>>> controls;  // id x y cx cy style ex
    // Zero means that no dialog is open. Together with inside it forms the state of the loop: a
    // DIALOGEX line sets the id, BEGIN starts the controls and END clears both.
    unsigned dialog = 0;
    bool inside = false;
    // The second pattern takes in backslash escapes, so an escaped quote does not end a string
    // early.
    const std::regex header(R"(^(\d+) DIALOGEX)"), strings(R"("([^"\\]|\\.)*")");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, header)) {
            dialog = static_cast<unsigned>(std::stoul(m[1]));
            dialogStyles[dialog] = {0, 0};
        } else if (dialog != 0 && line.rfind("STYLE ", 0) == 0) {
            // The 6 skips the keyword and its blank. Base 0 lets the number itself say whether it
            // is hex or decimal.
            dialogStyles[dialog].first = static_cast<std::uint32_t>(std::stoul(line.substr(6), nullptr, 0));
        } else if (dialog != 0 && line.rfind("EXSTYLE ", 0) == 0) {
            dialogStyles[dialog].second = static_cast<std::uint32_t>(std::stoul(line.substr(8), nullptr, 0));
        } else if (dialog != 0 && line == "BEGIN") {
            // Counts only after a DIALOGEX line, so the BEGIN of another resource, such as a
            // string table, does not open a list of controls.
            inside = true;
        } else if (inside && line == "END") {
            inside = false;
            dialog = 0;
        } else if (inside) {
            // Empties each quoted text, as a comma inside it would shift the fields behind it:
            // LTEXT "a, b", 1 becomes LTEXT "", 1.
            std::istringstream fields(std::regex_replace(line, strings, "\"\""));
            std::string keyword;
            fields >> keyword;
            std::vector<std::string> f;
            for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
            // Fields left off at the end, such as the extended style, read as zero. Text that is
            // not a number makes stoll throw.
            auto n = [&](std::size_t i) { return i < f.size() ? std::stoll(f[i], nullptr, 0) : 0LL; };
            // The three layouts are brought into one order, id, x, y, cx, cy, style, extended
            // style, so that the rows can be compared whole.
            if (keyword == "CONTROL")  // text, id, class, style, x, y, cx, cy, exstyle
                controls[dialog].push_back({n(1), n(4), n(5), n(6), n(7), n(3), n(8)});
            else if (keyword == "COMBOBOX")  // id, x, y, cx, cy, style, exstyle
                controls[dialog].push_back({n(0), n(1), n(2), n(3), n(4), n(5), n(6)});
            else  // text or icon, id, x, y, cx, cy, style, exstyle
                controls[dialog].push_back({n(1), n(2), n(3), n(4), n(5), n(6), n(7)});
        }
    }
    std::filesystem::remove_all(dir);
    // The counts have to agree first: the lookups below use operator[], which would add a dialog
    // that windres did not give, with zero styles, instead of reporting it as absent.
    ASSERT_EQ(dialogStyles.size(), res::Dialogs().size());
    for (const res::DialogResource& d : res::Dialogs()) {
        SCOPED_TRACE("dialog " + std::to_string(d.id));
        EXPECT_EQ(dialogStyles[d.id].first, d.style);
        EXPECT_EQ(dialogStyles[d.id].second, d.exStyle);
        ASSERT_EQ(controls[d.id].size(), d.controls.size());
        for (std::size_t i = 0; i < d.controls.size(); ++i) {
            const res::ControlResource& c = d.controls[i];
            // The class name is needed as well, because the low bits alone are ambiguous: an
            // automatic check box also has 3 there.
            const bool icon = (c.style & 0x1F) == SS_ICON && std::string(c.className) == "Static";
            // In the same order as the rows collected above, with the size of an icon expected as
            // zero.
            const std::vector<long long> want = {c.id, c.x, c.y, icon ? 0 : c.cx, icon ? 0 : c.cy,
                                                 static_cast<long long>(c.style), static_cast<long long>(c.exStyle)};
            EXPECT_EQ(controls[d.id][i], want) << "control " << i;
        }
    }
}

// ---- The reader ---------------------------------------------------------------------------------

res::rc::Script Parse(const std::string& text) {
    return res::rc::ParseText("#include <winresrc.h>\n" + text, "t.rc", "/nonexistent");
}

std::string InDialog(const std::string& controls) {
    return "1 DIALOGEX 0, 0, 10, 10\nCAPTION \"c\"\nFONT 8, \"f\"\nBEGIN\n" + controls + "\nEND\n";
}

// Styles as windres gives them: a statement's default without a style, its base plus the
// given style with one, NOT taking bits away.
TEST(ResourceScriptReader, ControlStylesFollowTheCompiler) {
    struct Case {
        const char* statement;
        std::uint32_t style;
    };
    // Two rows show the rule. COMBOBOX without a style has WS_TABSTOP by default, but CBS_DROPDOWN
    // replaces that default and the result is 0x50000002. The progress bar's sum, 1 + 0x100 -
    // 0x100, is worked out inside its brackets before WS_BORDER is joined, which gives 0x50800001.
    const Case cases[] = {
        {"LTEXT \"a\", 1, 0, 0, 1, 1", kChild | SS_LEFT | WS_GROUP},
        {"LTEXT \"a\", 1, 0, 0, 1, 1, WS_BORDER", kChild | SS_LEFT | WS_BORDER},
        {"RTEXT \"a\", 1, 0, 0, 1, 1, NOT WS_GROUP", kChild | SS_RIGHT},
        {"COMBOBOX 1, 0, 0, 1, 1", kChild | CBS_SIMPLE | WS_TABSTOP},
        {"COMBOBOX 1, 0, 0, 1, 1, CBS_DROPDOWN", kChild | CBS_DROPDOWN},
        {"DEFPUSHBUTTON \"a\", 1, 0, 0, 1, 1, NOT WS_TABSTOP", kChild | BS_DEFPUSHBUTTON},
        {"PUSHBUTTON \"a\", 1, 0, 0, 1, 1", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {"AUTOCHECKBOX \"a\", 1, 0, 0, 1, 1, BS_LEFTTEXT", kChild | BS_AUTOCHECKBOX | BS_LEFTTEXT},
        {"CONTROL \"a\", 1, \"Button\", BS_AUTOCHECKBOX | NOT WS_VISIBLE, 0, 0, 1, 1", WS_CHILD | BS_AUTOCHECKBOX},
        {"CONTROL \"\", 1, \"msctls_progress32\", (PBS_SMOOTH + 0x100 - 0x100) | WS_BORDER, 0, 0, 1, 1", kSmoothBar},
        {"ICON 5, 1, 0, 0", kChild | SS_ICON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        // The added icon statement gives the last case, ICON 5, an image to refer to; in the other
        // cases it has no effect on the control.
        const auto script = Parse(InDialog(c.statement) + "5 ICON \"x.ico\"\n");
        ASSERT_EQ(script.dialogs.size(), 1u);
        ASSERT_EQ(script.dialogs[0].controls.size(), 1u);
        EXPECT_EQ(script.dialogs[0].controls[0].style, c.style) << std::hex << script.dialogs[0].controls[0].style;
    }
    // A dialog without STYLE: pop-up, border and system menu, plus caption and font bits.
    EXPECT_EQ(Parse(InDialog("")).dialogs[0].style, WS_POPUP | WS_BORDER | WS_SYSMENU | WS_CAPTION | DS_SETFONT);
}

TEST(ResourceScriptReader, DefinesAndIncludedHeadersGiveTheIds) {
    // Calls ParseText itself, because resource.h has to be found in the resource directory. The
    // macro runs over two lines, which also tests the joining of a line that ends in a backslash.
    const auto script = res::rc::ParseText(
        "#include \"resource.h\"\n#define MY_STYLE (WS_BORDER | \\\n  WS_TABSTOP)\n" +
            InDialog("LTEXT \"x\", IDC_STATUS_TEXT, 1, 2, 3, 4, MY_STYLE\n"
                     "CONTROL \"\", IDC_STATIC, \"Static\", 0, 1, 2, 3, 4"),
        "t.rc", QUINTARA_RES_DIR);
    ASSERT_EQ(script.dialogs[0].controls.size(), 2u);
    EXPECT_EQ(script.dialogs[0].controls[0].id, IDC_STATUS_TEXT);
    EXPECT_EQ(script.dialogs[0].controls[0].style, kChild | WS_BORDER | WS_TABSTOP);
    // IDC_STATIC has to arrive as -1 and not as an unsigned or 16-bit form of it, since the tables
    // above compare it as an int.
    EXPECT_EQ(script.dialogs[0].controls[1].id, -1);
}

// Image files cut short or pointing outside themselves are refused, naming the statement.
TEST(ResourceScriptReader, BrokenImageFilesAreRefused) {
    // The first 14 bytes of an icon file with one image. The image's size and offset are still to
    // follow, eight bytes more, so the image data can start at 22 at the earliest.
    const std::vector<std::uint8_t> iconDirectory = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 32, 0};
    // Appends size and offset low byte first, then extra zero bytes as the image. With icon(40,
    // 30, 4) the file is 26 bytes long, but the image claims to run from 30 to 70.
    auto icon = [&](std::uint32_t size, std::uint32_t offset, std::size_t extra) {
        std::vector<std::uint8_t> b = iconDirectory;
        for (std::uint32_t v : {size, offset})
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        b.resize(b.size() + extra);
        return b;
    };
    // Long enough for the 14-byte file header and a 40-byte info header, so it is not refused for
    // its length: the info header is all zeros and does not give its own size.
    std::vector<std::uint8_t> bitmap(54);
    bitmap[0] = 'B';
    bitmap[1] = 'M';
    // The empty image at offset 22 starts exactly where the file ends. It lies within the file's
    // bounds, so it has to be caught by the check for a header; the image of two bytes cannot even
    // hold that header's size field.
    const struct {
        const char* name;
        bool icon;
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"icon directory cut short", true, std::vector<std::uint8_t>(iconDirectory.begin(), iconDirectory.begin() + 10),
         "directory is cut short"},
        {"icon image beyond the file", true, icon(40, 30, 4), "lies outside the file"},
        {"empty icon image at the file's end", true, icon(0, 22, 0), "no BITMAPINFOHEADER"},
        {"icon image of two bytes", true, icon(2, 22, 2), "no BITMAPINFOHEADER"},
        {"bitmap without a header", false, bitmap, "no BITMAPINFOHEADER"},
    };
    for (const auto& c : cases) {
        // Held in a block of their exact size, so that ASan sees any read past the file's end.
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        try {
            // The 7 stands for the line of the statement that names the file. The decoder has to
            // hand it on in its error, which is checked below.
            c.icon ? res::rc::DecodeIco(bytes, "t.rc", 7) : res::rc::DecodeBmp(bytes, "t.rc", 7);
            // Does not return, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const res::rc::Error& error) {
            EXPECT_EQ(error.line, 7) << c.name;
            EXPECT_NE(error.message.find(c.message), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

struct BrokenScript {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    std::string text;  // after the line "#include <winresrc.h>"
    int line;          // of the whole text, the include being line 1
    // Only a part of the message, so the rest of the wording can change freely.
    const char* message;
};

class ResourceScriptRefuses : public testing::TestWithParam<BrokenScript> {};

TEST_P(ResourceScriptRefuses, WithFileAndLine) {
    const BrokenScript& broken = GetParam();
    try {
        Parse(broken.text);
        // Reached only if Parse returned without throwing.
        FAIL() << "the script was read";
    } catch (const res::rc::Error& error) {
        EXPECT_EQ(error.file, "t.rc");
        EXPECT_EQ(error.line, broken.line) << error.what();
        EXPECT_NE(error.message.find(broken.message), std::string::npos) << error.what();
        // The text of the exception has to begin with file and line, for example "t.rc:6: ", and
        // not merely contain them.
        EXPECT_EQ(std::string(error.what()).rfind("t.rc:" + std::to_string(broken.line) + ": ", 0), 0u);
    }
}

const std::string kCombo1 = InDialog("COMBOBOX 7, 0, 0, 1, 1\nCONTROL \"\", 8, \"MfcButton\", 0, 0, 0, 1, 1");

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceScriptRefuses,
    testing::Values(
        BrokenScript{"UnknownSymbol", InDialog("LTEXT \"a\", 1, 0, 0, 1, 1, WS_BORDRE"), 6, "unknown symbol WS_BORDRE"},
        BrokenScript{"UnknownClass", InDialog("\nCONTROL \"\", 1, \"SysListView32\", 0, 0, 0, 1, 1"), 7,
                     "window class \"SysListView32\""},
        BrokenScript{"UnclosedString", InDialog("LTEXT \"a, 1, 0, 0, 1, 1"), 6, "string is not closed"},
        BrokenScript{"MissingEnd", "1 DIALOGEX 0, 0, 1, 1\nBEGIN\nLTEXT \"a\", 1, 0, 0, 1, 1\n", 4, "has no END"},
        BrokenScript{"MissingComma", InDialog("LTEXT \"a\", 1, 0, 0 1, 1"), 6, "expected ','"},
        BrokenScript{"DuplicateControl", InDialog("LTEXT \"a\", 3, 0, 0, 1, 1\nLTEXT \"b\", 3, 0, 0, 1, 1"), 7,
                     "control id 3 is used twice"},
        BrokenScript{"ConditionalDirective", "#ifdef X\n", 2, "#ifdef is not read"},
        BrokenScript{"MissingInclude", "\n#include \"nothere.h\"\n", 3, "cannot open included file"},
        BrokenScript{"UnknownResourceType", "1 MENU\nBEGIN\nEND\n", 2, "resource type 'MENU'"},
        BrokenScript{"InitDataWithoutComma", kCombo1 + "1 DLGINIT\nBEGIN\n7, 0x403, 2, 0\n\"a\\000\",\n0\nEND\n", 12,
                     "expected ','"},
        BrokenScript{"InitDataLengthWrong", kCombo1 + "1 DLGINIT\nBEGIN\n7, 0x403, 5, 0,\n\"a\\000\",\n0\nEND\n", 11,
                     "declares 5 bytes but holds 2"},
        BrokenScript{"InitDataComboStringForButton", kCombo1 + "1 DLGINIT\nBEGIN\n8, 0x403, 2, 0,\n\"a\\000\",\n0\nEND\n",
                     11, "no combo box"},
        BrokenScript{"InitDataForMissingDialog", "2 DLGINIT\nBEGIN\n0\nEND\n", 2, "does not define"},
        BrokenScript{"MfcPropertyUnknown",
                     kCombo1 + "1 DLGINIT\nBEGIN\n8, 0x37c, 28, 0,\n\"<MFCButton_X>1</MFCButton_X>\",\n0\nEND\n",
                     11, "MFCButton_X is not one"},
        BrokenScript{"MfcImageNotAnIcon",
                     kCombo1 + "1 DLGINIT\nBEGIN\n8, 0x37c, 84, 0,\n"
                               "\"<MFCButton_ImageType>1</MFCButton_ImageType><MFCButton_ImageID>9</MFCButton_ImageID>\",\n"
                               "0\nEND\n",
                     11, "icon 9 is not in the script"},
        // What the stack and the memory of the build machine would not survive.
        BrokenScript{"BracketsNestTooDeeply", "1 DIALOGEX " + std::string(100000, '(') + "1", 2, "nests too deeply"},
        BrokenScript{"MacrosThatMultiply",
                     [] {
                         std::string defines;  // M0 is two M1, each two M2, ...: 2^26 tokens
                         for (int i = 0; i < 26; ++i)
                             defines += "#define M" + std::to_string(i) + " M" + std::to_string(i + 1) + " M" +
                                        std::to_string(i + 1) + "\n";
                         return defines + "M0\n";
                     }(),
                     28, "macros expand to more than"}),
    [](const testing::TestParamInfo<BrokenScript>& info) { return std::string(info.param.name); });

}  // namespace

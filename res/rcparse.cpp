// Reader of the program's resource script; see rcscript.h for what it reads. The tokens come
// from rclexer.cpp, the images' pixels from rcimages.cpp.
#include "res/rcscript.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "res/rclexer.h"

namespace res::rc {

// Turns resource-script text into a Script of strings, dialogs, image references and controls'
// initial data, and throws an Error with file and line at the first thing it doesn't accept.
// ParseFile loads the text for ParseText, which has it lexed and runs one Parser over the tokens.
// Each statement takes its tokens through Peek and Next, which share one position, and adds its
// result to the same Script. Checks that depend on other statements wait for Finish, after the
// last token, so a dialog may come before its icons and initial data before its dialog.
Error::Error(const std::string& file_, int line_, const std::string& message_)
    : std::runtime_error(file_ + ":" + std::to_string(line_) + ": " + message_),
      file(file_),
      line(line_),
      message(message_) {}

namespace {

using detail::DirOf;
using detail::Quote;
using detail::Token;
using detail::Upper;

// The constants of the system headers a script includes (<winresrc.h>, <windows.h>,
// <commctrl.h>, <afxres.h>): the ones a dialog of this program can name.
const std::map<std::string, std::uint32_t>& SystemSymbols() {
    // Names must match in case here, unlike the statement keywords. A #define of the same name
    // wins, as the lexer has replaced it before the parser looks. One value may carry several
    // names: WS_GROUP and WS_MINIMIZEBOX are both 0x00020000, and DS_SHELLFONT 0x48 is DS_SETFONT
    // 0x40 with DS_FIXEDSYS 0x08.
    static const std::map<std::string, std::uint32_t> symbols = {
        {"WS_OVERLAPPED", 0x00000000}, {"WS_POPUP", 0x80000000}, {"WS_CHILD", 0x40000000},
        {"WS_MINIMIZE", 0x20000000}, {"WS_VISIBLE", 0x10000000}, {"WS_DISABLED", 0x08000000},
        {"WS_CLIPSIBLINGS", 0x04000000}, {"WS_CLIPCHILDREN", 0x02000000},
        {"WS_MAXIMIZE", 0x01000000}, {"WS_CAPTION", 0x00C00000}, {"WS_BORDER", 0x00800000},
        {"WS_DLGFRAME", 0x00400000}, {"WS_VSCROLL", 0x00200000}, {"WS_HSCROLL", 0x00100000},
        {"WS_SYSMENU", 0x00080000}, {"WS_THICKFRAME", 0x00040000}, {"WS_GROUP", 0x00020000},
        {"WS_TABSTOP", 0x00010000}, {"WS_MINIMIZEBOX", 0x00020000},
        {"WS_MAXIMIZEBOX", 0x00010000},
        {"WS_EX_DLGMODALFRAME", 0x00000001}, {"WS_EX_NOPARENTNOTIFY", 0x00000004},
        {"WS_EX_TOPMOST", 0x00000008}, {"WS_EX_ACCEPTFILES", 0x00000010},
        {"WS_EX_TRANSPARENT", 0x00000020}, {"WS_EX_TOOLWINDOW", 0x00000080},
        {"WS_EX_WINDOWEDGE", 0x00000100}, {"WS_EX_CLIENTEDGE", 0x00000200},
        {"WS_EX_CONTEXTHELP", 0x00000400}, {"WS_EX_RIGHT", 0x00001000},
        {"WS_EX_LEFT", 0x00000000}, {"WS_EX_STATICEDGE", 0x00020000},
        {"WS_EX_APPWINDOW", 0x00040000},
        {"DS_ABSALIGN", 0x01}, {"DS_SYSMODAL", 0x02}, {"DS_LOCALEDIT", 0x20},
        {"DS_SETFONT", 0x40}, {"DS_MODALFRAME", 0x80}, {"DS_NOIDLEMSG", 0x100},
        {"DS_SETFOREGROUND", 0x200}, {"DS_3DLOOK", 0x0004}, {"DS_FIXEDSYS", 0x0008},
        {"DS_NOFAILCREATE", 0x0010}, {"DS_CONTROL", 0x0400}, {"DS_CENTER", 0x0800},
        {"DS_CENTERMOUSE", 0x1000}, {"DS_CONTEXTHELP", 0x2000}, {"DS_SHELLFONT", 0x0048},
        {"SS_LEFT", 0x00}, {"SS_CENTER", 0x01}, {"SS_RIGHT", 0x02}, {"SS_ICON", 0x03},
        {"SS_BLACKRECT", 0x04}, {"SS_WHITERECT", 0x06}, {"SS_BITMAP", 0x0E},
        {"SS_NOPREFIX", 0x80}, {"SS_NOTIFY", 0x100}, {"SS_CENTERIMAGE", 0x200},
        {"SS_SUNKEN", 0x1000},
        {"BS_PUSHBUTTON", 0x00}, {"BS_DEFPUSHBUTTON", 0x01}, {"BS_CHECKBOX", 0x02},
        {"BS_AUTOCHECKBOX", 0x03}, {"BS_RADIOBUTTON", 0x04}, {"BS_3STATE", 0x05},
        {"BS_AUTO3STATE", 0x06}, {"BS_GROUPBOX", 0x07}, {"BS_AUTORADIOBUTTON", 0x09},
        {"BS_LEFTTEXT", 0x20}, {"BS_RIGHTBUTTON", 0x20}, {"BS_ICON", 0x40},
        {"BS_BITMAP", 0x80}, {"BS_LEFT", 0x100}, {"BS_RIGHT", 0x200}, {"BS_CENTER", 0x300},
        {"BS_TOP", 0x400}, {"BS_BOTTOM", 0x800}, {"BS_VCENTER", 0xC00}, {"BS_MULTILINE", 0x2000},
        {"BS_FLAT", 0x8000},
        {"CBS_SIMPLE", 0x01}, {"CBS_DROPDOWN", 0x02}, {"CBS_DROPDOWNLIST", 0x03},
        {"CBS_AUTOHSCROLL", 0x40}, {"CBS_OEMCONVERT", 0x80}, {"CBS_SORT", 0x100},
        {"CBS_HASSTRINGS", 0x200}, {"CBS_NOINTEGRALHEIGHT", 0x400},
        {"CBS_DISABLENOSCROLL", 0x800}, {"CBS_UPPERCASE", 0x2000}, {"CBS_LOWERCASE", 0x4000},
        {"PBS_SMOOTH", 0x01}, {"PBS_VERTICAL", 0x04}, {"PBS_MARQUEE", 0x08},
        {"IDOK", 1}, {"IDCANCEL", 2}, {"IDABORT", 3}, {"IDRETRY", 4}, {"IDIGNORE", 5},
        {"IDYES", 6}, {"IDNO", 7}, {"IDCLOSE", 8}, {"IDHELP", 9},
        {"LANG_NEUTRAL", 0x00}, {"LANG_ENGLISH", 0x09}, {"SUBLANG_NEUTRAL", 0x00},
        {"SUBLANG_DEFAULT", 0x01}, {"SUBLANG_ENGLISH_US", 0x01}, {"SUBLANG_ENGLISH_UK", 0x02},
    };
    return symbols;
}

// The two styles differ where a written style drops a default: AUTOCHECKBOX has WS_TABSTOP only
// while no style is given, PUSHBUTTON keeps it in both cases. ControlStatement adds kChildVisible
// to either one.
struct StatementStyle {
    std::string className;
    std::uint32_t defaultStyle;  // when the statement gives no style
    std::uint32_t baseStyle;     // what a given style expression modifies
    bool hasText;
};

// The control statements, with the styles windres gives them.
const std::map<std::string, StatementStyle>& ControlStatements() {
    static const std::map<std::string, StatementStyle> statements = {
        {"LTEXT", {"Static", 0x00 | 0x00020000, 0x00, true}},
        {"RTEXT", {"Static", 0x02 | 0x00020000, 0x02, true}},
        {"CTEXT", {"Static", 0x01 | 0x00020000, 0x01, true}},
        {"PUSHBUTTON", {"Button", 0x00 | 0x00010000, 0x00 | 0x00010000, true}},
        {"DEFPUSHBUTTON", {"Button", 0x01 | 0x00010000, 0x01 | 0x00010000, true}},
        {"CHECKBOX", {"Button", 0x02 | 0x00010000, 0x02 | 0x00010000, true}},
        {"AUTOCHECKBOX", {"Button", 0x03 | 0x00010000, 0x03, true}},
        {"GROUPBOX", {"Button", 0x07, 0x07, true}},
        {"COMBOBOX", {"ComboBox", 0x01 | 0x00010000, 0x00, false}},
    };
    return statements;
}

// WS_CHILD and WS_VISIBLE, the bits each control starts from. They go in before a written style is
// applied, so NOT WS_VISIBLE can still clear one.
constexpr std::uint32_t kChildVisible = 0x40000000 | 0x10000000;
constexpr std::uint32_t kSsIcon = 0x03;


// Reads the tokens by recursive descent: each method starts at the first token of its part and
// leaves m_pos after the last. It serves for one script, as Run moves the result out. It must not
// be copied or moved, because m_end.file may point to its own m_endFile.
class Parser {
public:
    Parser(std::vector<Token> tokens, std::map<std::string, std::map<int, std::string>> comments,
           std::string endFile)
        : m_tokens(std::move(tokens)), m_comments(std::move(comments)), m_endFile(std::move(endFile)) {
        m_end.type = Token::End;
        m_end.file = &m_endFile;
        m_end.line = m_tokens.empty() ? 1 : m_tokens.back().line;
        if (!m_tokens.empty()) m_end.file = m_tokens.back().file;
    }

    Script Run() {
        while (Peek().type != Token::End) Statement();
        // Each statement takes at least one token or throws, so the loop above ends. Finish must
        // come after it, since icons and dialogs may be defined after the statements that refer to
        // them.
        Finish();
        return std::move(m_script);
    }

private:
    // The bytes of one DLGINIT block, held until Finish because its dialog may come later. bytes
    // and lines grow together and have the same length, so a bad byte can be traced to its line.
    struct RawInit {
        unsigned dialog = 0;
        std::vector<std::uint8_t> bytes;
        std::vector<int> lines;  // the script line of each byte
        const std::string* file = nullptr;
        int line = 0;
    };

    // Not changed after construction, so references from Peek and Next stay good while m_pos moves
    // on. Methods rely on this when they report an error at a token they have already passed.
    std::vector<Token> m_tokens;
    std::map<std::string, std::map<int, std::string>> m_comments;
    std::string m_endFile;
    Token m_end;
    std::size_t m_pos = 0;
    int m_nesting = 0;  // brackets and signs open in the expression being read
    Script m_script;
    std::vector<RawInit> m_inits;

    const Token& Peek(std::size_t ahead = 0) const {
        // Past the last token this is m_end at any distance, so callers test the type and need no
        // bounds check.
        return m_pos + ahead < m_tokens.size() ? m_tokens[m_pos + ahead] : m_end;
    }
    const Token& Next() {
        const Token& t = Peek();
        if (m_pos < m_tokens.size()) ++m_pos;
        return t;
    }
    [[noreturn]] void Fail(const Token& at, const std::string& message) const {
        throw Error(*at.file, at.line, message);
    }
    bool IsKeyword(const Token& t, const char* word) const {
        return t.type == Token::Ident && Upper(t.text) == word;
    }
    bool IsPunct(const Token& t, const char* p) const { return t.type == Token::Punct && t.text == p; }
    void Expect(const char* p, const char* what) {
        const Token& t = Next();
        if (!IsPunct(t, p)) Fail(t, std::string("expected '") + p + "' " + what + ", found " + Quote(t));
    }
    bool Accept(const char* p) {
        if (!IsPunct(Peek(), p)) return false;
        Next();
        return true;
    }
    // BEGIN and { are the same to the parser, as are END and }, and a block may mix them.
    bool AtBegin() const { return IsKeyword(Peek(), "BEGIN") || IsPunct(Peek(), "{"); }
    bool AtEnd() const { return IsKeyword(Peek(), "END") || IsPunct(Peek(), "}"); }
    void ExpectBegin(const char* what) {
        if (!AtBegin()) Fail(Peek(), std::string("expected BEGIN ") + what + ", found " + Quote(Peek()));
        Next();
    }
    std::u16string ExpectString(const char* what) {
        const Token& t = Next();
        if (t.type != Token::String) Fail(t, std::string("expected ") + what + ", found " + Quote(t));
        return t.str;
    }

    // ---- Expressions ----
    std::uint32_t Primary() {
        // Brackets and signs nest by recursion: a line of them must not run off the stack.
        if (m_nesting >= 64) Fail(Peek(), "an expression nests too deeply");
        // Each bracket, minus or ~ adds one level, and a bracket costs several more calls through
        // Binary. A number may stand in 63 brackets, being the 64th level itself. A throw leaves
        // the count raised, which doesn't matter as the parse ends there.
        ++m_nesting;
        const std::uint32_t v = Operand();
        --m_nesting;
        return v;
    }
    std::uint32_t Operand() {
        const Token& t = Next();
        if (t.type == Token::Number) return t.value;
        if (IsPunct(t, "(")) {
            const std::uint32_t v = Expr();
            Expect(")", "to close the bracket");
            return v;
        }
        // Signs bind to the next operand alone and wrap in 32 bits: -1 + 3 is 0xFFFFFFFF + 3,
        // which is 2.
        if (IsPunct(t, "-")) return static_cast<std::uint32_t>(0u - Primary());
        if (IsPunct(t, "~")) return ~Primary();
        if (t.type == Token::Ident) {
            auto found = SystemSymbols().find(t.text);
            if (found != SystemSymbols().end()) return found->second;
            Fail(t, "unknown symbol " + t.text);
        }
        Fail(t, "expected a number, found " + Quote(t));
    }
    // Level 0 binds loosest, as in C. Each level reads its operands from the next one and joins
    // them from the left: 1 | 2 + 4 * 2 multiplies to 8, adds to 10 and ends as 11, and 10 - 3 - 2
    // is 5. The arithmetic is unsigned and wraps, so 3 - 5 is 0xFFFFFFFE until IntExpr reads it as
    // -2.
    std::uint32_t Binary(int level) {
        static const std::vector<std::vector<std::string>> levels = {
            {"|"}, {"^"}, {"&"}, {"+", "-"}, {"*", "/", "%"}};
        if (level == static_cast<int>(levels.size())) return Primary();
        std::uint32_t v = Binary(level + 1);
        for (;;) {
            const Token& t = Peek();
            if (t.type != Token::Punct) return v;
            const auto& ops = levels[static_cast<std::size_t>(level)];
            if (std::find(ops.begin(), ops.end(), t.text) == ops.end()) return v;
            Next();
            const std::uint32_t r = Binary(level + 1);
            const char op = t.text[0];
            if ((op == '/' || op == '%') && r == 0) Fail(t, "division by zero");
            switch (op) {
                case '|': v |= r; break;
                case '^': v ^= r; break;
                case '&': v &= r; break;
                case '+': v += r; break;
                case '-': v -= r; break;
                case '*': v *= r; break;
                case '/': v /= r; break;
                default: v %= r; break;
            }
        }
    }
    std::uint32_t Expr() { return Binary(0); }
    int IntExpr() { return static_cast<int>(static_cast<std::int32_t>(Expr())); }
    // Takes the comma in front as well, so a first number with none before it is read with
    // IntExpr. The range is that of the 16-bit fields in a dialog template.
    int Coordinate(const char* what) {
        Expect(",", what);
        const int v = IntExpr();
        if (v < -32768 || v > 32767) Fail(Peek(), "a coordinate does not fit in 16 bits");
        return v;
    }

    // A style: terms joined by '|', each optionally NOT, applied to `style`.
    std::uint32_t Style(std::uint32_t style) {
        // Terms are applied from left to right and are read with Primary, since Expr would take
        // the | itself. From 0x50000000, WS_TABSTOP | NOT WS_VISIBLE sets 0x00010000, then clears
        // 0x10000000 and gives 0x40010000. A sum needs brackets to count as one term.
        for (;;) {
            if (IsKeyword(Peek(), "NOT")) {
                Next();
                style &= ~Primary();
            } else {
                style |= Primary();
            }
            if (!Accept("|")) return style;
        }
    }

    unsigned ResourceId() {
        const Token& at = Peek();
        if (at.type == Token::Ident && SystemSymbols().count(at.text) == 0)
            Fail(at, "resource name " + at.text + " is not a defined number");
        const std::uint32_t id = Expr();
        if (id == 0 || id > 0xFFFF) Fail(at, "resource id " + std::to_string(id) + " is not in 1..65535");
        return id;
    }

    void SkipMemoryOptions() {
        static const char* const options[] = {"MOVEABLE", "FIXED", "PURE", "IMPURE",
                                              "PRELOAD", "LOADONCALL", "DISCARDABLE"};
        while (Peek().type == Token::Ident &&
               std::any_of(std::begin(options), std::end(options),
                           [&](const char* o) { return IsKeyword(Peek(), o); }))
            Next();
    }

    // ---- Statements ----
    void Statement() {
        // LANGUAGE and STRINGTABLE open with their keyword; every other statement opens with an id
        // and names its type second. first is kept to report a dialog at the line of its id.
        const Token& first = Peek();
        if (IsKeyword(first, "LANGUAGE")) {
            Next();
            m_script.language = IntExpr();
            Expect(",", "between the language and the sublanguage");
            m_script.sublanguage = IntExpr();
            return;
        }
        if (IsKeyword(first, "STRINGTABLE")) {
            Next();
            StringTable();
            return;
        }
        const unsigned id = ResourceId();
        const Token& type = Next();
        if (IsKeyword(type, "DIALOGEX")) return DialogEx(id, first);
        if (IsKeyword(type, "ICON") || IsKeyword(type, "BITMAP")) return ImageFile(id, type);
        if (IsKeyword(type, "DLGINIT")) return DialogInit(id, first);
        if (IsKeyword(type, "DIALOG")) Fail(type, "DIALOG templates are not read: write DIALOGEX");
        Fail(type, "resource type " + Quote(type) + " is not one this reader knows");
    }

    void StringTable() {
        SkipMemoryOptions();
        ExpectBegin("to open the string table");
        while (!AtEnd()) {
            const Token& at = Peek();
            if (at.type == Token::End) Fail(at, "the string table has no END");
            const unsigned id = ResourceId();
            Accept(",");
            std::u16string text = ExpectString("the string");
            // The list spans all string tables of the script, so an id repeated in a second table
            // is refused too.
            for (const auto& [existing, _] : m_script.strings)
                if (existing == id) Fail(at, "string " + std::to_string(id) + " is defined twice");
            m_script.strings.emplace_back(id, std::move(text));
        }
        Next();
    }

    void DialogEx(unsigned id, const Token& at) {
        for (const Dialog& d : m_script.dialogs)
            if (d.id == id) Fail(at, "dialog " + std::to_string(id) + " is defined twice");
        SkipMemoryOptions();
        Dialog dialog;
        dialog.id = id;
        dialog.file = *at.file;
        dialog.line = at.line;
        dialog.x = IntExpr();
        dialog.y = Coordinate("between the dialog's coordinates");
        dialog.cx = Coordinate("between the dialog's coordinates");
        dialog.cy = Coordinate("between the dialog's coordinates");
        if (IsPunct(Peek(), ",")) Fail(Peek(), "a dialog help id is not read");
        // Kept apart from the values, because STYLE 0 or an empty caption still counts as given.
        bool styled = false, captioned = false, font = false;
        std::uint32_t style = 0;
        // Options may come in any order, and a repeated one replaces the earlier value. A missing
        // BEGIN can't loop forever: the end token matches no option and fails.
        while (!AtBegin()) {
            const Token& option = Next();
            if (IsKeyword(option, "STYLE")) {
                style = Style(0);
                styled = true;
            } else if (IsKeyword(option, "EXSTYLE")) {
                dialog.exStyle = Expr();
            } else if (IsKeyword(option, "CAPTION")) {
                dialog.caption = ExpectString("the caption");
                captioned = true;
            } else if (IsKeyword(option, "FONT")) {
                dialog.fontPoints = IntExpr();
                Expect(",", "between the font size and its face");
                dialog.fontFace = ExpectString("the font's face name");
                // Charset 1 is the default when the statement stops early. Weight, italic and
                // charset can be left off only from the end, as each is found by its own comma.
                dialog.fontCharset = 1;
                if (Accept(",")) dialog.fontWeight = IntExpr();
                if (Accept(",")) dialog.fontItalic = IntExpr();
                if (Accept(",")) dialog.fontCharset = IntExpr();
                font = true;
            } else if (IsKeyword(option, "LANGUAGE")) {
                IntExpr();
                Expect(",", "between the language and the sublanguage");
                IntExpr();
            } else {
                Fail(option, "expected a dialog option (STYLE, EXSTYLE, CAPTION, FONT) or BEGIN, found " +
                                 Quote(option));
            }
        }
        Next();
        // Worked out after the options, since their order is free. With no STYLE, a caption and a
        // font, 0x80880000 becomes 0x80C80000 and then 0x80C80040; the caption and font bits are
        // added to a written style as well.
        dialog.style = styled ? style : 0x80000000 | 0x00800000 | 0x00080000;  // popup, border, menu
        if (captioned) dialog.style |= 0x00C00000;
        if (font) dialog.style |= 0x40;  // DS_SETFONT
        while (!AtEnd()) {
            if (Peek().type == Token::End) Fail(Peek(), "dialog " + std::to_string(id) + " has no END");
            dialog.controls.push_back(ControlStatement());
        }
        Next();
        // Initial data finds its control by id, so ids must be unique within a dialog. -1 is
        // exempt and may be shared by several controls. Of two equal ids, the later one's line is
        // reported.
        for (std::size_t i = 0; i < dialog.controls.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (dialog.controls[i].id != -1 && dialog.controls[i].id == dialog.controls[j].id)
                    throw Error(dialog.file, dialog.controls[i].line,
                                "control id " + std::to_string(dialog.controls[i].id) + " is used twice");
        m_script.dialogs.push_back(std::move(dialog));
    }

    Control ControlStatement() {
        const Token& keyword = Next();
        Control c;
        c.line = keyword.line;
        const std::string word = keyword.type == Token::Ident ? Upper(keyword.text) : "";
        if (word == "CONTROL") {
            c.text = ExpectString("the control's text");
            Expect(",", "after the control's text");
            c.id = IntExpr();
            Expect(",", "after the control's id");
            c.className = Utf16ToAscii(ExpectString("the control's window class"), keyword);
            Expect(",", "after the control's window class");
            c.style = Style(kChildVisible);
            c.x = Coordinate("before the control's position");
            c.y = Coordinate("between the control's coordinates");
            c.cx = Coordinate("between the control's coordinates");
            c.cy = Coordinate("between the control's coordinates");
            if (Accept(",")) c.exStyle = Expr();
        } else if (word == "ICON") {
            if (Peek().type == Token::String) Fail(Peek(), "an ICON control must name its icon by number");
            c.imageId = static_cast<unsigned>(Expr());
            c.className = "Static";
            Expect(",", "after the icon");
            c.id = IntExpr();
            c.x = Coordinate("before the control's position");
            c.y = Coordinate("between the control's coordinates");
            c.style = kSsIcon | kChildVisible;
            // Size, style and extended style are optional, but each needs the ones before it. The
            // comma is taken here, so cx is read without Coordinate.
            if (Accept(",")) {
                c.cx = IntExpr();
                c.cy = Coordinate("between the control's coordinates");
                if (Accept(",")) c.style = Style(kSsIcon | kChildVisible);
                if (Accept(",")) c.exStyle = Expr();
            }
        } else {
            auto found = ControlStatements().find(word);
            if (found == ControlStatements().end())
                Fail(keyword, "expected a control statement or END, found " + Quote(keyword));
            const StatementStyle& s = found->second;
            c.className = s.className;
            if (s.hasText) {
                c.text = ExpectString("the control's text");
                Expect(",", "after the control's text");
            }
            c.id = IntExpr();
            c.x = Coordinate("before the control's position");
            c.y = Coordinate("between the control's coordinates");
            c.cx = Coordinate("between the control's coordinates");
            c.cy = Coordinate("between the control's coordinates");
            // A written style starts again from baseStyle instead of adding to this one: LTEXT
            // alone gives 0x50020000, LTEXT with SS_NOPREFIX gives 0x50000080 and loses WS_GROUP.
            c.style = s.defaultStyle | kChildVisible;
            if (Accept(",")) {
                c.style = Style(s.baseStyle | kChildVisible);
                if (Accept(",")) c.exStyle = Expr();
            }
        }
        if (IsPunct(Peek(), ",")) Fail(Peek(), "a control help id or control data is not read");
        c.kind = KindOf(c, keyword);
        return c;
    }

    Kind KindOf(const Control& c, const Token& at) const {
        // Window class names are matched without regard to case, as Windows does.
        const std::string cls = Upper(c.className);
        if (cls == "STATIC") return Kind::Static;
        if (cls == "COMBOBOX") return Kind::ComboBox;
        if (cls == "MSCTLS_PROGRESS32") return Kind::ProgressBar;
        if (cls == "MFCBUTTON") return Kind::MfcButton;
        if (cls == "BUTTON") {
            // The low four bits hold the button type. Both check boxes and both three-state boxes
            // become CheckBox; radio buttons, 0x04 and 0x09, are refused.
            switch (c.style & 0x0F) {
                case 0x00: case 0x01: return Kind::Button;
                case 0x02: case 0x03: case 0x05: case 0x06: return Kind::CheckBox;
                case 0x07: return Kind::GroupBox;
                default: Fail(at, "this button type is not one the program's dialogs use");
            }
        }
        Fail(at, "window class \"" + c.className + "\" is not one the program's dialogs use");
    }

    std::string Utf16ToAscii(const std::u16string& s, const Token& at) const {
        std::string out;
        for (char16_t ch : s) {
            if (ch >= 0x80) Fail(at, "a window class or file name must be ASCII");
            out += static_cast<char>(ch);
        }
        return out;
    }

    void ImageFile(unsigned id, const Token& type) {
        SkipMemoryOptions();
        const Token& name = Peek();
        Image image;
        image.id = id;
        image.icon = IsKeyword(type, "ICON");
        image.fileName = Utf16ToAscii(ExpectString("the image's file name"), name);
        // A relative name starts from the file that holds the statement, which may be an included
        // one, and not from the main script. The image isn't opened here.
        std::string dir = DirOf(*name.file);
        image.path = !image.fileName.empty() && image.fileName[0] == '/' ? image.fileName : dir + "/" + image.fileName;
        image.file = *name.file;
        image.line = name.line;
        auto comments = m_comments.find(*name.file);
        if (comments != m_comments.end()) {
            // A // comment on the line of the file name becomes the picture text; with none,
            // picture stays as it was made.
            auto comment = comments->second.find(name.line);
            if (comment != comments->second.end()) image.picture = comment->second;
        }
        // Icons and bitmaps are numbered apart, so icon 5 and bitmap 5 may both exist.
        for (const Image& other : m_script.images)
            if (other.id == id && other.icon == image.icon)
                Fail(type, (image.icon ? "icon " : "bitmap ") + std::to_string(id) + " is defined twice");
        m_script.images.push_back(std::move(image));
    }

    void DialogInit(unsigned id, const Token& at) {
        SkipMemoryOptions();
        ExpectBegin("to open the initial data");
        RawInit raw;
        raw.dialog = id;
        raw.file = at.file;
        raw.line = at.line;
        bool first = true;
        while (!AtEnd()) {
            if (Peek().type == Token::End) Fail(Peek(), "the initial data has no END");
            if (!first) Expect(",", "between data items");
            if (AtEnd()) break;  // a comma may close the list
            first = false;
            const Token& item = Peek();
            if (item.type == Token::String) {
                Next();
                // A string adds one byte for each character and no closing zero, so "AB\000" is
                // needed to get 41 42 00.
                for (char16_t ch : item.str) {
                    if (ch > 0xFF) Fail(item, "a narrow string of the initial data holds a character above 255");
                    raw.bytes.push_back(static_cast<std::uint8_t>(ch));
                    raw.lines.push_back(item.line);
                }
                continue;
            }
            // The item's first token sets its width: 0x403 becomes the bytes 03 04, 5L becomes 05
            // 00 00 00. A number without L keeps only its low 16 bits.
            const bool isLong = item.type == Token::Number && item.isLong;
            const std::uint32_t v = Expr();
            for (int k = 0; k < (isLong ? 4 : 2); ++k) {
                raw.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
                raw.lines.push_back(item.line);
            }
        }
        Next();
        for (const RawInit& other : m_inits)
            if (other.dialog == id) Fail(at, "initial data of dialog " + std::to_string(id) + " is defined twice");
        m_inits.push_back(std::move(raw));
    }

    // ---- Checks that need the whole script ----
    bool HasIcon(unsigned id) const {
        // The answer is complete only once all statements are read, so the calls come from Finish
        // and what Finish calls. A bitmap with the same id doesn't count.
        return std::any_of(m_script.images.begin(), m_script.images.end(),
                           [&](const Image& i) { return i.icon && i.id == id; });
    }

    void Finish() {
        for (const Dialog& d : m_script.dialogs)
            for (const Control& c : d.controls)
                if (c.imageId != 0 && !HasIcon(c.imageId))
                    throw Error(d.file, c.line, "icon " + std::to_string(c.imageId) + " is not in the script");
        for (const RawInit& raw : m_inits) DecodeInit(raw);
    }

    // Splits the bytes into entries: control id, message, 32-bit length, then that many bytes,
    // with a 0 word after the last entry. For example 5, 0x403, 3, 0, "AB\000", 0 is 13 bytes and
    // adds AB to combo box 5: eight for the header, three of data, two for the end.
    void DecodeInit(const RawInit& raw) {
        auto dialog = std::find_if(m_script.dialogs.begin(), m_script.dialogs.end(),
                                   [&](const Dialog& d) { return d.id == raw.dialog; });
        if (dialog == m_script.dialogs.end())
            throw Error(*raw.file, raw.line, "initial data for dialog " + std::to_string(raw.dialog) +
                                                 ", which the script does not define");
        const auto& b = raw.bytes;
        // Low byte first, as DialogInit wrote them. It checks no bounds, so at + 2 must be within
        // the data before each call.
        auto word = [&](std::size_t at) { return static_cast<unsigned>(b[at] | (b[at + 1] << 8)); };
        std::size_t at = 0;
        for (;;) {
            // The line of the entry's first byte; when the data has run out, that of the last
            // byte, or of the statement if there are no bytes. fail uses it for the whole entry.
            const int line = at < raw.lines.size() ? raw.lines[at] : (raw.lines.empty() ? raw.line : raw.lines.back());
            auto fail = [&](const std::string& message) { throw Error(*raw.file, line, message); };
            if (at + 2 > b.size()) fail("the initial data does not end with 0");
            const int control = static_cast<int>(static_cast<std::int16_t>(word(at)));
            if (control == 0) {
                if (at + 2 != b.size()) fail("data follows the initial data's closing 0");
                return;
            }
            if (at + 8 > b.size()) fail("an initial-data entry is cut short");
            const unsigned message = word(at + 2);
            const std::size_t length = word(at + 4) | (static_cast<std::size_t>(word(at + 6)) << 16);
            at += 8;
            // at can't be past the end here, because the header test came first, so the
            // subtraction doesn't wrap. The count in the message leaves out two bytes for the
            // closing 0: with seven bytes left it says five.
            if (at + length > b.size())
                fail("an initial-data entry declares " + std::to_string(length) + " bytes but holds " +
                     std::to_string(b.size() - at < 2 ? 0 : b.size() - at - 2));
            const std::string data(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
            at += length;
            auto target = std::find_if(dialog->controls.begin(), dialog->controls.end(),
                                       [&](const Control& c) { return c.id == control; });
            if (target == dialog->controls.end())
                fail("initial data for control " + std::to_string(control) + ", which dialog " +
                     std::to_string(dialog->id) + " does not hold");
            if (message == 0x0403 || message == 0x0143) {  // add a string to a combo box
                if (target->kind != Kind::ComboBox) fail("a combo-box string for a control that is no combo box");
                // The zero byte is required and then left out of the text. Each other byte becomes
                // one UTF-16 unit of the same value, so 0xE9 is é.
                if (data.empty() || data.back() != '\0') fail("a combo-box string must end with \\000");
                ComboItem item;
                item.control = control;
                for (std::size_t k = 0; k + 1 < data.size(); ++k)
                    item.text += static_cast<char16_t>(static_cast<unsigned char>(data[k]));
                dialog->comboItems.push_back(std::move(item));
            } else if (message == 0x037C) {  // MFC control properties
                if (target->kind != Kind::MfcButton) fail("MFC button properties for a control that is no MFC button");
                dialog->mfcButtons.push_back(DecodeMfcButton(control, data, fail));
            } else {
                fail("initial-data message " + std::to_string(message) + " is not one this reader knows");
            }
        }
    }

    // Reads a run of values, each between an opening tag and its closing one, with one zero byte
    // allowed at the very end. Checks across tags wait until the loop is done, as tags may come in
    // any order. fail has to throw, as the code after it counts on valid input.
    template <class Fail>
    MfcButtonInit DecodeMfcButton(int control, const std::string& data, Fail fail) {
        MfcButtonInit init;
        init.control = control;
        int imageType = -1;
        bool onTop = false, onRight = false;
        std::size_t i = 0;
        auto flag = [&](const std::string& tag, const std::string& v) {
            if (v == "TRUE") return true;
            if (v == "FALSE") return false;
            fail("MFC button property " + tag + " must be TRUE or FALSE, not '" + v + "'");
            return false;
        };
        auto number = [&](const std::string& tag, const std::string& v) {
            // Nine digits at most keep stoi from overflowing: 999999999 fits in an int. Signs and
            // blanks are refused.
            if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
                fail("MFC button property " + tag + " must be a number, not '" + v + "'");
            return std::stoi(v);
        };
        while (i < data.size()) {
            if (data[i] == '\0' && i + 1 == data.size()) break;
            if (data[i] != '<') fail("MFC button properties must be <Tag>value</Tag>");
            const std::size_t close = data.find('>', i);
            if (close == std::string::npos) fail("an MFC button property tag is not closed");
            const std::string tag = data.substr(i + 1, close - i - 1);
            const std::string end = "</" + tag + ">";
            // The closing tag must repeat the opening one exactly. The search starts right after
            // the opening tag, so a value may be empty; a tooltip accepts that, while number and
            // flag refuse it.
            const std::size_t valueEnd = data.find(end, close + 1);
            if (valueEnd == std::string::npos) fail("MFC button property " + tag + " has no " + end);
            const std::string value = data.substr(close + 1, valueEnd - close - 1);
            i = valueEnd + end.size();
            if (tag == "MFCButton_Style") init.style = number(tag, value);
            else if (tag == "MFCButton_Autosize") init.autoSize = flag(tag, value);
            else if (tag == "MFCButton_Tooltip") {
                init.hasTooltip = true;
                for (char ch : value) init.tooltip += static_cast<char16_t>(static_cast<unsigned char>(ch));
            } else if (tag == "MFCButton_FullTextTool") init.tooltipShowsFullText = flag(tag, value);
            else if (tag == "MFCButton_CursorType") init.cursorType = number(tag, value);
            else if (tag == "MFCButton_ImageType") imageType = number(tag, value);
            else if (tag == "MFCButton_ImageID") init.imageId = static_cast<unsigned>(number(tag, value));
            else if (tag == "MFCButton_ImageOnTop") onTop = flag(tag, value);
            else if (tag == "MFCButton_ImageOnRight") onRight = flag(tag, value);
            else fail("MFC button property " + tag + " is not one this reader knows");
        }
        // Without an image id the type isn't checked. With one, the icon can be looked up at once
        // because Finish runs after all ICON statements.
        if (init.imageId != 0) {
            if (imageType != 1) fail("an MFC button image must be an icon (MFCButton_ImageType 1)");
            if (!HasIcon(init.imageId)) fail("icon " + std::to_string(init.imageId) + " is not in the script");
        }
        init.imageOnLeft = !onTop && !onRight;
        return init;
    }
};

}  // namespace

Script ParseText(const std::string& text, const std::string& name, const std::string& dir) {
    // lexed must live until Run returns: its tokens move to the parser, but the file names they
    // point to stay in its names set.
    detail::Lexed lexed = detail::Lex(text, name, dir);
    Parser parser(std::move(lexed.tokens), std::move(lexed.lineComments), name);
    return parser.Run();
}

Script ParseFile(const std::string& path) {
    bool ok = false;
    const std::string text = detail::ReadWholeFile(path, &ok);
    if (!ok) throw Error(path, 0, "cannot open the script");
    return ParseText(text, path, DirOf(path));
}

}  // namespace res::rc

// The resource-script reader's lexer and preprocessor: #include and #define as the C
// preprocessor carries them out for the subset res/quintara.rc uses.
#include "res/rclexer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace res::rc::detail {
namespace {

// Turns resource-script text into a flat list of tokens, with includes read in and macros
// replaced. Lex runs one Lexer over the text: Run walks the characters, hands lines that start
// with # to Directive and passes the tokens LexToken reads to Emit, which expands macros before
// storing them. Directive calls Run again for an included file, and both levels add to the same
// tokens, macros, comments and names. Tokens point to file names held in the name set, so that set
// must outlive their use. Input that can't be read ends in an Error with file and line.
const char* const kSystemHeaders[] = {"winresrc.h", "windows.h", "commctrl.h", "afxres.h",
                                      "winres.h"};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Turns the script and its includes into one token stream, carrying out #include and #define
// as the C preprocessor does for this subset; comments after a statement are kept by line.
class Lexer {
public:
    std::vector<Token> tokens;
    LineComments lineComments;

    void Run(const std::string& text, const std::string& name, const std::string& dir,
             int depth) {
        // The script itself runs at depth 0, so sixteen levels of includes are read below it and
        // the seventeenth is refused. A file that includes itself ends here too, since Directive
        // keeps no record of files already open.
        if (depth > 16) throw Error(name, 1, "includes nest too deep");
        // A set never moves its elements, so this pointer stays good while more names are added,
        // and a file included twice gets the same one. Tokens keep the pointer instead of a copy
        // of the name.
        const std::string* file = &*m_names.insert(name).first;
        std::size_t i = 0;
        int line = 1;
        // True until a token is read on the line; blanks and block comments leave it true. It
        // decides whether # opens a directive and whether a // comment follows a statement.
        bool lineStart = true;
        auto fail = [&](const std::string& message) { throw Error(*file, line, message); };
        while (i < text.size()) {
            const char c = text[i];
            if (c == '\n') {
                ++line;
                ++i;
                lineStart = true;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
                ++i;
                continue;
            }
            if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
                const std::size_t end = text.find('\n', i);
                std::string comment = text.substr(i + 2, end == std::string::npos ? end : end - i - 2);
                Trim(comment);
                // A comment on a line of its own is dropped; one that follows a token is kept
                // under the file and line where it stands. The parser looks it up by the place of
                // an image's file-name token.
                if (!lineStart) lineComments[*file][line] = comment;
                i = end == std::string::npos ? text.size() : end;
                continue;
            }
            if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
                const std::size_t end = text.find("*/", i + 2);
                if (end == std::string::npos) fail("a comment is not closed");
                line += static_cast<int>(std::count(text.begin() + static_cast<long>(i),
                                                    text.begin() + static_cast<long>(end), '\n'));
                i = end + 2;
                continue;
            }
            if (c == '#' && lineStart) {
                std::string directive;
                // Continued lines raise the line count while the directive is gathered, so its
                // first line is saved for messages and for the tokens of a macro body.
                const int directiveLine = line;
                while (i < text.size() && text[i] != '\n') {
                    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
                        directive += ' ';
                        i += 2;
                        ++line;
                        continue;
                    }
                    if (text[i] != '\r') directive += text[i];
                    ++i;
                }
                Directive(directive.substr(1), *file, directiveLine, dir, depth);
                continue;
            }
            lineStart = false;
            Token t = LexToken(text, &i, file, &line, fail);
            Emit(t, 0);
        }
    }

    // Moving the set keeps its elements where they are, so the tokens' file pointers stay good in
    // the result. The lexer must not be used again afterwards.
    Lexed Take() { return {std::move(tokens), std::move(lineComments), std::move(m_names)}; }

private:
    static constexpr std::size_t kMostExpandedTokens = 1 << 16;

    std::set<std::string> m_names;
    std::map<std::string, std::vector<Token>> m_macros;
    std::size_t m_expanded = 0;  // tokens taken from macro bodies so far

    static void Trim(std::string& s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        std::size_t start = 0;
        while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
        s.erase(0, start);
    }

    // Adds a token to the stream, expanding macros at their place of use.
    void Emit(const Token& t, int depth) {
        if (t.type == Token::Ident) {
            auto macro = m_macros.find(t.text);
            if (macro != m_macros.end()) {
                if (depth > 32) throw Error(*t.file, t.line, "macro " + t.text + " expands itself");
                // Macros of macros grow as a power of their depth: a script of a few lines could
                // keep the build busy for hours.
                m_expanded += macro->second.size();
                // The count covers the whole run and is never reset. With five layers of macros
                // that each hold ten names, one use adds 10 + 100 + 1000 + 10000 and then passes
                // 65536 within the last layer.
                if (m_expanded > kMostExpandedTokens)
                    throw Error(*t.file, t.line, "macros expand to more than " + std::to_string(kMostExpandedTokens) +
                                                     " tokens");
                // Bodies are stored unexpanded, so names inside them are looked up now, at the
                // use: after #define A B and #define B 7, A gives 7. Each copied token takes the
                // file and line of the use, so errors and comment lookups refer to the statement
                // and not to the #define.
                for (Token body : macro->second) {
                    body.file = t.file;
                    body.line = t.line;
                    Emit(body, depth + 1);
                }
                return;
            }
        }
        tokens.push_back(t);
    }

    void Directive(const std::string& body, const std::string& file, int line,
                   const std::string& dir, int depth) {
        std::size_t i = 0;
        while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
        std::size_t start = i;
        while (i < body.size() && IsIdentChar(body[i])) ++i;
        const std::string name = body.substr(start, i - start);
        std::string rest = body.substr(i);
        // Drop a comment that ends the directive.
        if (auto slashes = rest.find("//"); slashes != std::string::npos) rest.erase(slashes);
        Trim(rest);
        if (name == "include") {
            if (rest.size() >= 2 && rest.front() == '<' && rest.back() == '>') {
                const std::string header = rest.substr(1, rest.size() - 2);
                // A known system header adds no tokens: its constants stay identifiers in the
                // stream, and the parser finds their values in its own table.
                for (const char* known : kSystemHeaders)
                    if (header == known) return;
                throw Error(file, line, "system header <" + header + "> is not one this reader knows");
            }
            if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
                // The path is relative to the file that holds the #include, and DirOf sets the
                // directory again for the next level: "sub/a.h" in directory res opens
                // res/sub/a.h, whose own includes start from res/sub.
                const std::string path = dir + "/" + rest.substr(1, rest.size() - 2);
                bool ok = false;
                const std::string text = ReadWholeFile(path, &ok);
                if (!ok) throw Error(file, line, "cannot open included file " + path);
                Run(text, path, DirOf(path), depth + 1);
                return;
            }
            throw Error(file, line, "#include needs \"file\" or <file>");
        }
        if (name == "define") {
            std::size_t j = 0;
            while (j < rest.size() && IsIdentChar(rest[j])) ++j;
            const std::string macro = rest.substr(0, j);
            if (macro.empty() || !IsIdentStart(macro[0])) throw Error(file, line, "#define needs a name");
            if (j < rest.size() && rest[j] == '(')
                throw Error(file, line, "macros with parameters are not read");
            std::vector<Token> value;
            const std::string* name_ = &*m_names.insert(file).first;
            int valueLine = line;
            auto fail = [&](const std::string& message) { throw Error(file, line, message); };
            while (j < rest.size()) {
                if (std::isspace(static_cast<unsigned char>(rest[j]))) {
                    ++j;
                    continue;
                }
                value.push_back(LexToken(rest, &j, name_, &valueLine, fail));
            }
            // A second #define of a name replaces the first without complaint. A name with no
            // value gets an empty body, so its uses vanish from the stream.
            m_macros[macro] = value;
            return;
        }
        if (name == "undef") {
            m_macros.erase(rest);
            return;
        }
        if (name == "pragma") return;  // code_page and the like: the script is ASCII
        throw Error(file, line, "preprocessor directive #" + name + " is not read");
    }

    // Reads one token at *pos and moves *pos past it. The caller must have skipped blanks, so that
    // text[*pos] exists and is no space. The fail callback has to throw: the code after a call to
    // it relies on not being reached with bad input.
    template <class Fail>
    static Token LexToken(const std::string& text, std::size_t* pos, const std::string* file,
                          int* line, Fail fail) {
        std::size_t& i = *pos;
        Token t;
        t.file = file;
        t.line = *line;
        const char c = text[i];
        const bool wide = (c == 'L' || c == 'l') && i + 1 < text.size() && text[i + 1] == '"';
        if (c == '"' || wide) {
            if (wide) ++i;
            ++i;
            t.type = Token::String;
            std::string bytes;
            for (;;) {
                if (i >= text.size() || text[i] == '\n') fail("a string is not closed");
                const char d = text[i];
                if (d == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {  // "" stands for a quote
                        bytes += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < text.size()) {
                    const char e = text[i + 1];
                    i += 2;
                    switch (e) {
                        case 'n': bytes += '\n'; break;
                        case 't': bytes += '\t'; break;
                        case 'r': bytes += '\r'; break;
                        case 'a': bytes += '\a'; break;
                        case '\\': bytes += '\\'; break;
                        case '"': bytes += '"'; break;
                        // Up to four digits are taken, but only a value that fits one byte passes:
                        // \x41 gives A, while \x41BC is refused as a whole. The bytes are decoded
                        // as UTF-8 afterwards, so é needs \xC3\xA9.
                        case 'x': {
                            unsigned v = 0;
                            int n = 0;
                            while (n < 4 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
                                v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, text[i]), nullptr, 16));
                                ++i;
                                ++n;
                            }
                            if (n == 0 || v > 0xFF) fail("bad \\x escape in a string");
                            bytes += static_cast<char>(v);
                            break;
                        }
                        default:
                            if (e >= '0' && e <= '7') {
                                // The first digit is already taken, so at most two more follow:
                                // \101 is 65, the letter A, and \0001 is a zero byte and then the
                                // character 1.
                                unsigned v = static_cast<unsigned>(e - '0');
                                int n = 1;
                                while (n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
                                    v = v * 8 + static_cast<unsigned>(text[i] - '0');
                                    ++i;
                                    ++n;
                                }
                                if (v > 0xFF) fail("bad octal escape in a string");
                                bytes += static_cast<char>(v);
                            } else {
                                fail(std::string("unknown escape \\") + e + " in a string");
                            }
                    }
                    continue;
                }
                bytes += d;
                ++i;
            }
            t.str = Utf8To16(bytes, fail);
            t.text = std::string(1, '"');
            return t;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t start = i;
            int base = 10;
            if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
                base = 16;
                i += 2;
            }
            std::uint64_t v = 0;
            std::size_t digits = 0;
            // Hex digits are taken in both bases and the base check ends a decimal number at its
            // first letter; 12AB then stops at A and is refused below. A leading 0 alone doesn't
            // mean octal: 010 is ten.
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
                const char d = text[i];
                const int digit = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (std::toupper(d) - 'A' + 10);
                if (digit >= base) break;
                v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
                // Tested after each digit, so v stays far below the 64-bit limit however long the
                // number is. 4294967295 passes, 4294967296 doesn't.
                if (v > 0xFFFFFFFFull) fail("number " + text.substr(start, i - start + 1) + " does not fit in 32 bits");
                ++i;
                ++digits;
            }
            if (digits == 0) fail("bad number");
            while (i < text.size() && (text[i] == 'L' || text[i] == 'l' || text[i] == 'U' || text[i] == 'u')) {
                if (text[i] == 'L' || text[i] == 'l') t.isLong = true;
                ++i;
            }
            if (i < text.size() && IsIdentChar(text[i])) fail("bad number " + text.substr(start, i - start + 1));
            t.type = Token::Number;
            t.value = static_cast<std::uint32_t>(v);
            t.text = text.substr(start, i - start);
            return t;
        }
        if (IsIdentStart(c)) {
            std::size_t start = i;
            while (i < text.size() && IsIdentChar(text[i])) ++i;
            t.type = Token::Ident;
            t.text = text.substr(start, i - start);
            return t;
        }
        if (std::string(",|()+-~&^*/%{}").find(c) != std::string::npos) {
            t.type = Token::Punct;
            t.text = std::string(1, c);
            ++i;
            return t;
        }
        fail(std::string("unexpected character '") + c + "'");
        return t;
    }

    template <class Fail>
    static std::u16string Utf8To16(const std::string& bytes, Fail fail) {
        std::u16string out;
        for (std::size_t i = 0; i < bytes.size();) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            char32_t cp = 0;
            int extra = 0;
            // The first byte gives the number of bytes that follow and the top bits of the
            // character: C3 A9 starts with 3 and one follower, and 3 << 6 | 0x29 makes 0xE9. A
            // follower byte in first place fits no case and is refused.
            if (b < 0x80) cp = b;
            else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
            else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
            else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
            else fail("a string is not UTF-8");
            for (int k = 1; k <= extra; ++k) {
                if (i + static_cast<std::size_t>(k) >= bytes.size()) fail("a string is not UTF-8");
                const auto n = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
                if ((n & 0xC0) != 0x80) fail("a string is not UTF-8");
                cp = (cp << 6) | (n & 0x3F);
            }
            i += static_cast<std::size_t>(extra) + 1;
            // UTF-16 needs two units from here on: 0x1F600 less 0x10000 is 0xF600, whose upper ten
            // bits 0x3D and lower ten bits 0x200 give D83D DE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out += static_cast<char16_t>(0xD800 + (cp >> 10));
                out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                out += static_cast<char16_t>(cp);
            }
        }
        return out;
    }
};

}  // namespace

Lexed Lex(const std::string& text, const std::string& name, const std::string& dir) {
    Lexer lexer;
    lexer.Run(text, name, dir, 0);
    return lexer.Take();
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Quote(const Token& t) {
    switch (t.type) {
        case Token::End: return "the end of the file";
        case Token::String: return "a string";
        default: return "'" + t.text + "'";
    }
}

// res/a.rc gives res and a.rc gives a dot. /a.rc gives an empty string, which still works because
// callers add a slash before the file name.
std::string DirOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Only a failed open clears *ok; an empty file gives an empty string with *ok true. Binary mode
// keeps the bytes as they are, so the lexer itself skips carriage returns.
std::string ReadWholeFile(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace res::rc::detail

// The lexer and preprocessor of the resource-script reader, shared by its parts (res/rc*.cpp);
// the program and the tools use res/rcscript.h.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "res/rcscript.h"

namespace res::rc::detail {

struct Token {
    enum Type { Ident, Number, String, Punct, End } type = End;
    std::string text;         // identifier, punctuation, or the number as written
    std::uint32_t value = 0;  // Number
    bool isLong = false;      // Number with an L suffix
    std::u16string str;       // String
    const std::string* file = nullptr;
    int line = 0;
};

using LineComments = std::map<std::string, std::map<int, std::string>>;  // file -> line -> text

// A script and its includes as one token stream, with #include and #define carried out.
struct Lexed {
    std::vector<Token> tokens;
    LineComments lineComments;  // comments after a statement, by line
    std::set<std::string> names;  // the file names the tokens point to
};
Lexed Lex(const std::string& text, const std::string& name, const std::string& dir);

std::string Upper(std::string s);
std::string Quote(const Token& t);  // a token as a message names it
std::string DirOf(const std::string& path);
std::string ReadWholeFile(const std::string& path, bool* ok);

}  // namespace res::rc::detail

// The manual pages against the programs: every option --help lists is in the page's OPTIONS, with
// the same argument, and the page lists none that --help does not; the pages render without a
// warning; the installed, compressed page is the page, with no name or time stamp inside.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Page {
    const char* name;      // the program
    std::string program;   // its path in the build
    std::string source;    // the page as written
    std::string compressed;  // the page as installed
};

void PrintTo(const Page& page, std::ostream* os) { *os << page.name; }

struct Ran {
    int exitCode = -1;
    std::string output;
};

// Runs a shell command and collects its standard output.
Ran Shell(const std::string& command) {
    Ran run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> chunk{};
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) run.output.append(chunk.data(), got);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

bool Have(const char* tool) { return Shell(std::string("command -v ") + tool + " >/dev/null 2>&1").exitCode == 0; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// --help as the program prints it, with no display: neither program may need one for it.
Ran Help(const Page& page) {
    return Shell("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " + Quoted(page.program) + " --help 2>/dev/null");
}

// A line of roff as it reads: font changes and the zero-width escape gone, \- a hyphen, quotes of
// macro arguments dropped, and a leading macro name (".OP", ".B") taken off.
std::string Plain(std::string line) {
    line = std::regex_replace(line, std::regex(R"(\\f(\[[^\]]*\]|\(..|.))"), "");
    line = std::regex_replace(line, std::regex(R"(\\&)"), "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(^\.[A-Za-z]+ ?)"), "");
    line = std::regex_replace(line, std::regex("\""), "");
    return line;
}

// The lines of a page's section (".SH NAME" up to the next .SH).
std::vector<std::string> Section(const std::string& page, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0) {
            inside = Plain(line) == name;
            continue;
        }
        if (inside) lines.push_back(line);
    }
    return lines;
}

const std::regex kOptionName(R"(--[a-z0-9][a-z0-9-]*)");

std::set<std::string> OptionNames(const std::string& text) {
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), kOptionName), end; it != end; ++it) names.insert(it->str());
    return names;
}

// The options of --help's list ("  --dut PORT   the port of...", "  --wait-for-ports[=SECONDS]"),
// each with its argument ("" for none).
std::map<std::string, std::string> HelpOptions(const std::string& help) {
    std::map<std::string, std::string> options;
    static const std::regex item(R"(^  (--[a-z0-9][a-z0-9-]*)(?: (\[?[A-Z]+\]?)|(\[=[A-Z]+\]))?(?:  |$))");
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, item)) options[match[1]] = match[2].matched ? match[2] : match[3];
    }
    return options;
}

// The options of the page's OPTIONS: the tag line after each .TP, with its argument.
std::map<std::string, std::string> PageOptions(const std::string& page) {
    std::map<std::string, std::string> options;
    const std::vector<std::string> lines = Section(page, "OPTIONS");
    static const std::regex tag(R"(^(--[a-z0-9][a-z0-9-]*) ?(.*)$)");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP") continue;
        const std::string text = Plain(lines[i + 1]);
        std::smatch match;
        if (std::regex_match(text, match, tag)) options[match[1]] = match[2];
    }
    return options;
}

std::string Joined(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// What one side names and the other does not, said both ways.
void ExpectSameNames(const std::set<std::string>& help, const std::set<std::string>& page, const std::string& where) {
    std::set<std::string> notInPage, notInHelp;
    for (const std::string& name : help)
        if (!page.count(name)) notInPage.insert(name);
    for (const std::string& name : page)
        if (!help.count(name)) notInHelp.insert(name);
    EXPECT_TRUE(notInPage.empty()) << "--help has, " << where << " lacks: " << Joined(notInPage);
    EXPECT_TRUE(notInHelp.empty()) << where << " has, --help lacks: " << Joined(notInHelp);
}

template <typename Map>
std::set<std::string> Keys(const Map& map) {
    std::set<std::string> keys;
    for (const auto& [key, value] : map) keys.insert(key);
    return keys;
}

class ManualPage : public ::testing::TestWithParam<Page> {};

TEST_P(ManualPage, ListsTheOptionsOfHelpWithTheirArguments) {
    const Page& p = GetParam();
    const Ran help = Help(p);
    ASSERT_EQ(help.exitCode, 0) << help.output;
    const std::string page = ReadFile(p.source);
    ASSERT_FALSE(page.empty()) << p.source;

    const std::map<std::string, std::string> helpOptions = HelpOptions(help.output);
    ASSERT_FALSE(helpOptions.empty()) << "no option list in --help:\n" << help.output;
    // Whatever the text of --help names is in its list of options.
    ExpectSameNames(OptionNames(help.output), Keys(helpOptions), "--help's list of options");

    const std::map<std::string, std::string> pageOptions = PageOptions(page);
    ExpectSameNames(Keys(helpOptions), Keys(pageOptions), "the page's OPTIONS");
    for (const auto& [name, argument] : helpOptions) {
        const auto it = pageOptions.find(name);
        if (it != pageOptions.end()) {
            EXPECT_EQ(it->second, argument) << name << ": the page's argument, then --help's";
        }
    }

    std::string synopsis;
    for (const std::string& line : Section(page, "SYNOPSIS")) synopsis += Plain(line) + "\n";
    ExpectSameNames(Keys(helpOptions), OptionNames(synopsis), "the page's SYNOPSIS");
}

// groff with every warning, and man's own check as lintian runs it.
TEST_P(ManualPage, RendersWithoutAWarning) {
    const Page& p = GetParam();
    if (!Have("groff") || !Have("man")) GTEST_SKIP() << "groff or man is not installed";
    const Ran groff = Shell("groff -man -Tutf8 -ww -z " + Quoted(p.source) + " 2>&1");
    EXPECT_EQ(groff.exitCode, 0);
    EXPECT_EQ(groff.output, "");
    const Ran man = Shell("man --warnings -l -Tutf8 " + Quoted(p.source) + " 2>&1 >/dev/null");
    EXPECT_EQ(man.exitCode, 0);
    EXPECT_EQ(man.output, "");
}

// gzip -9n: the page itself, with neither the file's name nor a time stamp in the header, so that
// the same page always makes the same file.
TEST_P(ManualPage, IsInstalledCompressedWithoutNameOrTime) {
    const Page& p = GetParam();
    const std::string compressed = ReadFile(p.compressed);
    ASSERT_GE(compressed.size(), 10u) << p.compressed;
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
    EXPECT_EQ(compressed[3] & 0x08, 0) << "the header names the file";
    EXPECT_EQ(compressed.substr(4, 4), std::string(4, '\0')) << "the header has a time stamp";
    EXPECT_EQ(static_cast<unsigned char>(compressed[8]), 2) << "not compressed with -9";
    const Ran unpacked = Shell("gzip -dc " + Quoted(p.compressed));
    EXPECT_EQ(unpacked.exitCode, 0);
    EXPECT_EQ(unpacked.output, ReadFile(p.source));
}

std::vector<Page> Pages() {
    std::vector<Page> pages{{"quintara_cli", QUINTARA_CLI, QUINTARA_CLI_PAGE, QUINTARA_CLI_PAGE_GZ}};
    if (std::string(QUINTARA_GUI).size() > 0)
        pages.push_back({"quintara", QUINTARA_GUI, QUINTARA_GUI_PAGE, QUINTARA_GUI_PAGE_GZ});
    return pages;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManualPage, ::testing::ValuesIn(Pages()),
                         [](const ::testing::TestParamInfo<Page>& info) { return std::string(info.param.name); });

}  // namespace

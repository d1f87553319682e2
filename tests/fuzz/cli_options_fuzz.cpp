// quintara-cli's command line on arbitrary arguments: the input split at each NUL into argv[1..].
// It ends with options or an exit code (0 after --help or --version, 2 after bad usage), never
// anything else.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The usage text is not wanted a million times over.
    static const bool quiet = (std::cout.rdbuf(nullptr), std::cerr.rdbuf(nullptr), true);
    (void)quiet;
    std::vector<std::string> arguments{"quintara-cli"};
    std::string argument;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(argument);
            argument.clear();
        } else {
            argument += static_cast<char>(data[i]);
        }
    }
    if (size > 0) arguments.push_back(argument);
    // Each argument in a block of its own, so that a read past one is seen.
    std::vector<std::vector<char>> blocks;
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        blocks.emplace_back(a.begin(), a.end());
        blocks.back().push_back('\0');
    }
    for (std::vector<char>& b : blocks) argv.push_back(b.data());
    argv.push_back(nullptr);
    cli::Options options;
    const std::optional<int> code = cli::ParseOptions(static_cast<int>(arguments.size()), argv.data(), options);
    if (code && *code != cli::kExitPassed && *code != cli::kExitUsage) __builtin_trap();
    if (!code && options.repeat > 1000000) __builtin_trap();
    return 0;
}

// Bench files, through the reader the programs use: the JSON reader and the bench's own rules.
// A refused bench must say where, as "fuzz.json:<line>: <what is wrong>", and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/bench.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (sim::Bench::Parse(text, "fuzz.json", &error) != nullptr) return 0;
    const std::string_view prefix = "fuzz.json:";
    if (error.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
    std::size_t at = prefix.size();
    while (at < error.size() && error[at] >= '0' && error[at] <= '9') ++at;
    if (at == prefix.size() || error.compare(at, 2, ": ") != 0 || error.size() == at + 2) __builtin_trap();
    return 0;
}

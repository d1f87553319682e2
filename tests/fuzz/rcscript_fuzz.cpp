// The resource-script reader on arbitrary scripts, read as if they stood in res/ beside the
// program's own headers, and the image decoders on the same bytes. Whatever the script holds,
// the reader ends with a script or with an Error that names a line; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "res/rcscript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        res::rc::ParseText(text, "fuzz.rc", QUINTARA_RES_DIR);
    } catch (const res::rc::Error& e) {
        if (e.line < 1) __builtin_trap();
    }
    const std::vector<std::uint8_t> bytes(data, data + size);
    for (auto decode : {res::rc::DecodeBmp, res::rc::DecodeIco}) {
        try {
            const res::rc::Pixels pixels = decode(bytes, "fuzz.rc", 1);
            if (pixels.rgba.size() != static_cast<std::size_t>(pixels.width) * pixels.height * 4) __builtin_trap();
        } catch (const res::rc::Error&) {
        }
    }
    return 0;
}

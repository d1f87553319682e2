// The images a resource script names: uncompressed BMP files and the 32-bit images of ICO files.
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>

#include "res/rcscript.h"

namespace res::rc {
namespace {

// Decodes BMP and ICO files into RGBA pixels with the top row first. LoadImage reads the whole
// file and picks a decoder, which checks its container, locates the header and pixels and passes
// both positions to DecodeDib. Failed checks throw Error with the script's file and line through
// `fail`, which must not return, because the code after a check relies on it. Le16 and Le32 test
// no bounds, so sizes have to be checked before they are called.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
unsigned Le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<unsigned>(b[at] | (b[at + 1] << 8));
}

// Reads a BITMAPINFOHEADER image at `at`: `rows` rows of colour, optionally followed by the AND
// mask of an icon.
Pixels DecodeDib(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t pixelsAt, bool icon,
                 const std::function<void(const std::string&)>& fail) {
    if (at + 40 > b.size() || Le32(b, at) < 40) fail("the image has no BITMAPINFOHEADER");
    const auto width = static_cast<std::int32_t>(Le32(b, at + 4));
    auto height = static_cast<std::int32_t>(Le32(b, at + 8));
    const unsigned planes = Le16(b, at + 12);
    const unsigned bpp = Le16(b, at + 14);
    const std::uint32_t compression = Le32(b, at + 16);
    if (planes != 1 || (bpp != 24 && bpp != 32) || compression != 0)
        fail("only uncompressed 24- and 32-bit images are read");
    bool topDown = height < 0;
    if (topDown) height = -height;
    if (icon) {
        if (height % 2 != 0 || topDown) fail("an icon image must hold its colour and mask rows");
        // The stored height covers colour and mask rows together: 64 means a picture 32 rows high.
        height /= 2;
    }
    // These limits also keep the size products below small.
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) fail("the image's size is out of range");
    const std::size_t stride = (static_cast<std::size_t>(width) * bpp / 8 + 3) / 4 * 4;
    const std::size_t maskStride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    const std::size_t need = stride * static_cast<std::size_t>(height) +
                             (icon ? maskStride * static_cast<std::size_t>(height) : 0);
    // Testing the offset first keeps the unsigned subtraction from wrapping, and subtracting
    // avoids a sum that could overflow.
    if (pixelsAt > b.size() || b.size() - pixelsAt < need) fail("the image's pixels are cut short");
    Pixels p;
    p.width = width;
    p.height = height;
    p.bitsPerPixel = static_cast<int>(bpp);
    p.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        // Bottom-up files store the last row first, so with 32 rows output row 0 comes from stored
        // row 31.
        const int row = topDown ? y : height - 1 - y;
        const std::size_t src = pixelsAt + stride * static_cast<std::size_t>(row);
        // Mask rows follow all colour rows in the same order. The position is used only for 24-bit
        // icons.
        const std::size_t mask = pixelsAt + stride * static_cast<std::size_t>(height) + maskStride * static_cast<std::size_t>(row);
        for (int x = 0; x < width; ++x) {
            const std::size_t s = src + static_cast<std::size_t>(x) * bpp / 8;
            std::uint8_t* d = &p.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
            d[0] = b[s + 2];
            d[1] = b[s + 1];
            d[2] = b[s];
            // A 32-bit image brings its own alpha, so an icon's mask is not consulted for it.
            d[3] = bpp == 32 ? b[s + 3] : 255;
            if (icon && bpp == 24) {
                // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1. A set bit
                // means transparent.
                const bool transparent = (b[mask + static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1;
                d[3] = transparent ? 0 : 255;
            }
        }
    }
    return p;
}

}  // namespace

Pixels DecodeBmp(const std::vector<std::uint8_t>& b, const std::string& file, int line) {
    auto fail = [&](const std::string& m) { throw Error(file, line, "bitmap: " + m); };
    if (b.size() < 14 + 40 || b[0] != 'B' || b[1] != 'M') fail("not a BMP file");
    // The info header follows the 14-byte file header, whose field at byte 10 gives the start of
    // the pixels.
    return DecodeDib(b, 14, Le32(b, 10), false, fail);
}

Pixels DecodeIco(const std::vector<std::uint8_t>& b, const std::string& file, int line) {
    auto fail = [&](const std::string& m) { throw Error(file, line, "icon: " + m); };
    if (b.size() < 6 || Le16(b, 0) != 0 || Le16(b, 2) != 1 || Le16(b, 4) == 0) fail("not an ICO file");
    const unsigned count = Le16(b, 4);
    if (b.size() < 6 + 16 * static_cast<std::size_t>(count)) fail("the icon directory is cut short");
    std::size_t best = 0;
    unsigned bestArea = 0;
    for (unsigned k = 0; k < count; ++k) {
        const std::size_t e = 6 + 16 * static_cast<std::size_t>(k);
        // A stored side of 0 means 256, so each area is above zero and `best` always ends on a
        // real entry. The strict comparison keeps the first of equal sizes; colour depth plays no
        // part.
        const unsigned w = b[e] == 0 ? 256 : b[e], h = b[e + 1] == 0 ? 256 : b[e + 1];
        if (w * h > bestArea) {
            bestArea = w * h;
            best = e;
        }
    }
    const std::size_t size = Le32(b, best + 8), offset = Le32(b, best + 12);
    if (offset > b.size() || b.size() - offset < size) fail("an icon image lies outside the file");
    if (size >= 8 && b[offset] == 0x89 && b[offset + 1] == 'P') fail("PNG-compressed icon images are not read");
    // The header's own size is read before DecodeDib checks that a header is there.
    if (b.size() - offset < 4) fail("the image has no BITMAPINFOHEADER");
    // The pixels are taken to start right after the header, whose first field is its own size; 24-
    // and 32-bit images need no palette between.
    return DecodeDib(b, offset, offset + Le32(b, offset), true, fail);
}

Pixels LoadImage(const Image& image) {
    std::ifstream in(image.path, std::ios::binary);
    if (!in) throw Error(image.file, image.line, "cannot open " + image.path);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return image.icon ? DecodeIco(bytes, image.file, image.line) : DecodeBmp(bytes, image.file, image.line);
}

}  // namespace res::rc

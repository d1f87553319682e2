// imagegen OUTDIR          writes the program's icons and status bitmaps into OUTDIR
// imagegen --check DIR     exits with 1, naming the files, when DIR's files differ from what
//                          this program writes (the committed images are kept current)
//
// Each picture is drawn from shapes given as signed distance functions, 4 x 4 samples a pixel,
// and written as the resource script wants it (.ico: 32 x 32, 32-bit with its mask; .bmp: 24-bit)
// and as PNG for tools and toolkits that read PNG. The output depends on nothing but this file.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Draws a fixed set of small pictures and turns each into file bytes, which main either writes or
// compares with what a directory holds. Shapes are closures that return a signed distance and can
// be combined or resized before use. Canvas::Fill samples such a closure and blends a colour over
// the pixels, so the order of the Fill calls decides what lies on top. The encoders read the
// finished canvas only through Rgba() and its size, then lay the same pixels out as each format
// wants them.
struct Color {
    // Colour channels run from 0 to 255 but alpha from 0 to 1, so a three-value initialiser gives
    // an opaque colour.
    double r, g, b, a = 1.0;
};

using Sdf = std::function<double(double, double)>;  // negative inside, in pixels

Sdf Circle(double cx, double cy, double r) {
    return [=](double x, double y) { return std::hypot(x - cx, y - cy) - r; };
}
// fabs folds the distance about the circumference, so the band reaches `half` to either side of
// it: r 23.4 with half 4.05 covers radii 19.35 to 27.45.
Sdf Ring(double cx, double cy, double r, double half) {
    return [=](double x, double y) { return std::fabs(std::hypot(x - cx, y - cy) - r) - half; };
}
// Projects the point on the segment's line and measures to the nearest spot between the ends. The
// two ends must differ, because the squared length is the divisor.
double SegmentDistance(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    // For the segment (0,0)-(10,0) and the point (13,4), 130 / 100 = 1.3 is clamped to 1, so the
    // distance is taken from the end (10,0) and is 5.
    const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}
Sdf Capsule(double ax, double ay, double bx, double by, double r) {
    return [=](double x, double y) { return SegmentDistance(x, y, ax, ay, bx, by) - r; };
}
// Measures from an inner rectangle shrunk by `radius` and subtracts the radius at the end, which
// rounds the corners. The radius must not exceed half the shorter side.
Sdf RoundRect(double x0, double y0, double x1, double y1, double radius) {
    return [=](double x, double y) {
        const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        const double qx = std::fabs(x - cx) - ((x1 - x0) / 2 - radius);
        const double qy = std::fabs(y - cy) - ((y1 - y0) / 2 - radius);
        // The hypot term acts outside the inner rectangle, the min term inside it. For the box
        // 10.5..14.2 by 9.5..22.5 with radius 1, the corner point (10.5, 9.5) has qx = qy = 1 and
        // gives 1.41 - 1 = 0.41, so it lies outside.
        return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
    };
}
// The nearest edge gives the size of the distance and an even-odd crossing count gives its sign,
// so the corners may be listed in either direction.
Sdf Polygon(std::vector<std::array<double, 2>> p) {
    return [p](double x, double y) {
        double d = 1e9;
        bool inside = false;
        // j trails i by one and starts at the last corner, so the closing edge is covered without
        // repeating the first corner in the list.
        for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
            d = std::min(d, SegmentDistance(x, y, p[j][0], p[j][1], p[i][0], p[i][1]));
            // Counts the edges that a ray going right from the point crosses. Comparing both ends
            // with the same strict test counts a shared corner once and skips horizontal edges,
            // which would make the divisor zero.
            if ((p[i][1] > y) != (p[j][1] > y) &&
                x < (p[j][0] - p[i][0]) * (y - p[i][1]) / (p[j][1] - p[i][1]) + p[i][0])
                inside = !inside;
        }
        return inside ? -d : d;
    };
}
// A point is inside when any part holds it. An empty list leaves 1e9, which paints nothing.
Sdf Union(std::vector<Sdf> parts) {
    return [parts](double x, double y) {
        double d = 1e9;
        for (const Sdf& part : parts) d = std::min(d, part(x, y));
        return d;
    };
}
// Moves the outline outwards by `by` pixels, or inwards when it is negative. Growing a polygon
// also rounds its corners, since points outside are measured from the corner itself.
Sdf Grow(Sdf shape, double by) {
    return [shape, by](double x, double y) { return shape(x, y) - by; };
}

// Pixels are held row by row from the top, with colour not multiplied by alpha.
class Canvas {
public:
    Canvas(int width, int height, Color background)
        : m_width(width), m_height(height), m_pixels(static_cast<std::size_t>(width * height), background) {}

    // Paints `color` over the canvas where `shape` is inside.
    void Fill(const Sdf& shape, Color color) {
        for (int y = 0; y < m_height; ++y) {
            for (int x = 0; x < m_width; ++x) {
                int inside = 0;
                // The samples sit at 1/8, 3/8, 5/8 and 7/8 of the pixel in each direction, so the
                // count runs from 0 to 16 and serves as edge coverage.
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx)
                        if (shape(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4) <= 0) ++inside;
                // Besides saving work, this keeps outA above zero for any colour with some alpha;
                // an untouched pixel of a clear canvas would otherwise divide 0 by 0.
                if (inside == 0) continue;
                const double a = color.a * inside / 16.0;
                Color& d = m_pixels[static_cast<std::size_t>(y * m_width + x)];
                // Source-over blending, divided by the resulting alpha. A half-covered pixel on a
                // clear canvas gets a = 0.5 and outA = 0.5, so it keeps the full paint colour and
                // the black stored in kClear does not darken the edge.
                const double outA = a + d.a * (1 - a);
                auto mix = [&](double s, double t) { return (s * a + t * d.a * (1 - a)) / outA; };
                // The new value is built completely before it is assigned, so each mix still reads
                // the old alpha through `d`.
                d = {mix(color.r, d.r), mix(color.g, d.g), mix(color.b, d.b), outA};
            }
        }
    }

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // R, G, B, A bytes, top row first.
    std::vector<std::uint8_t> Rgba() const {
        std::vector<std::uint8_t> out;
        // Rounds to the nearest step, so an alpha of 0.5 becomes 128; the clamp absorbs small
        // overshoots from blending.
        auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        for (const Color& c : m_pixels) {
            out.push_back(c.a > 0 ? byte(c.r / 255.0) : 0);
            out.push_back(c.a > 0 ? byte(c.g / 255.0) : 0);
            out.push_back(c.a > 0 ? byte(c.b / 255.0) : 0);
            out.push_back(byte(c.a));
        }
        return out;
    }

private:
    int m_width, m_height;
    std::vector<Color> m_pixels;
};

const Color kWhite{255, 255, 255};
const Color kClear{0, 0, 0, 0};

// ---- The pictures ------------------------------------------------------------------------------

Canvas RedCross() {
    const double s = 79;
    Canvas c(79, 79, kWhite);
    const Sdf cross = Union({Capsule(0.24 * s, 0.24 * s, 0.76 * s, 0.76 * s, 0.085 * s),
                             Capsule(0.76 * s, 0.24 * s, 0.24 * s, 0.76 * s, 0.085 * s)});
    // The grown shape goes first and the plain one over it, which leaves a 1.5 pixel dark border;
    // the other order would hide the bright colour.
    c.Fill(Grow(cross, 1.5), {150, 0, 0});
    c.Fill(cross, {220, 32, 32});
    return c;
}

Canvas GreenCheck() {
    const double s = 91;
    Canvas c(91, 91, kWhite);
    const Sdf check = Union({Capsule(0.20 * s, 0.52 * s, 0.40 * s, 0.72 * s, 0.075 * s),
                             Capsule(0.40 * s, 0.72 * s, 0.80 * s, 0.28 * s, 0.075 * s)});
    c.Fill(Grow(check, 1.5), {0, 100, 30});
    c.Fill(check, {40, 170, 70});
    return c;
}

Canvas MagnifyingGlass() {
    const double s = 90;
    Canvas c(90, 90, kWhite);
    c.Fill(Capsule(0.60 * s, 0.60 * s, 0.86 * s, 0.86 * s, 0.065 * s), {95, 60, 30});
    // The opaque lens hides the rounded inner end of the handle, and the ring drawn last covers
    // the lens edge and the joint.
    c.Fill(Circle(0.42 * s, 0.42 * s, 0.26 * s), {200, 228, 255});
    c.Fill(Capsule(0.30 * s, 0.33 * s, 0.36 * s, 0.27 * s, 0.025 * s), {255, 255, 255, 0.9});
    c.Fill(Ring(0.42 * s, 0.42 * s, 0.26 * s, 0.045 * s), {70, 72, 84});
    return c;
}

Canvas SpeechBubble() {
    const double s = 92;
    Canvas c(92, 92, kWhite);
    // The tail starts at 0.60 of the height, above the box's lower edge at 0.66, so the two
    // overlap and the border runs round them as one outline.
    const Sdf bubble = Union({RoundRect(0.08 * s, 0.14 * s, 0.92 * s, 0.66 * s, 0.14 * s),
                              Polygon({{0.26 * s, 0.60 * s}, {0.46 * s, 0.60 * s}, {0.20 * s, 0.88 * s}})});
    c.Fill(bubble, {200, 150, 0});
    c.Fill(Grow(bubble, -2.0), {255, 214, 10});
    for (double x : {0.32, 0.50, 0.68}) c.Fill(Circle(x * s, 0.40 * s, 0.05 * s), {130, 95, 0});
    return c;
}

Canvas BlueDisc() {
    Canvas c(32, 32, kClear);
    // A radius of 15.2 leaves 0.8 pixel clear at the canvas edge for smooth sampling, and the
    // smaller disc on top leaves a rim of 1.4 pixels.
    c.Fill(Circle(16, 16, 15.2), {12, 70, 160});
    c.Fill(Circle(16, 16, 13.8), {30, 120, 225});
    return c;
}

Canvas PlayIcon() {
    Canvas c = BlueDisc();
    c.Fill(Grow(Polygon({{12.5, 10}, {12.5, 22}, {22.5, 16}}), 0.8), kWhite);
    return c;
}

Canvas PauseIcon() {
    Canvas c = BlueDisc();
    // The bars mirror each other about x = 16: both span 1.8 to 5.5 pixels from it.
    c.Fill(RoundRect(10.5, 9.5, 14.2, 22.5, 1.0), kWhite);
    c.Fill(RoundRect(17.8, 9.5, 21.5, 22.5, 1.0), kWhite);
    return c;
}

// The application: a nine-pin serial connector whose cable ends in a USB plug.
Canvas ApplicationIcon() {
    Canvas c(32, 32, kClear);
    const Sdf shell = Polygon({{1.5, 4.5}, {21.5, 4.5}, {19, 16.5}, {4, 16.5}});
    // The cable is painted before the shell, which then covers its upper end; the two capsules
    // share the point (11.5, 24.5), so the bend is round.
    c.Fill(Capsule(11.5, 16, 11.5, 24.5, 1.3), {40, 40, 44});
    c.Fill(Capsule(11.5, 24.5, 19.5, 24.5, 1.3), {40, 40, 44});
    c.Fill(shell, {90, 92, 104});
    c.Fill(Grow(shell, -1.6), {205, 208, 218});
    // Five pins run from x = 5.6 to 17.4 and four from 7.1 to 15.95, the second row shifted by
    // about half the 2.95 pitch.
    for (int k = 0; k < 5; ++k) c.Fill(Circle(5.6 + k * 2.95, 8.6, 0.95), {170, 125, 30});
    for (int k = 0; k < 4; ++k) c.Fill(Circle(7.1 + k * 2.95, 12.6, 0.95), {170, 125, 30});
    c.Fill(RoundRect(18.5, 20.5, 26.5, 28.5, 1.2), {55, 57, 66});
    c.Fill(RoundRect(26, 21.5, 31.5, 27.5, 0.4), {190, 192, 202});
    c.Fill(RoundRect(27.3, 23, 28.8, 24.2, 0.2), {60, 60, 70});
    c.Fill(RoundRect(27.3, 24.8, 28.8, 26, 0.2), {60, 60, 70});
    return c;
}

// ---- File formats ------------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
// PNG fields and the zlib checksum are big-endian, unlike the BMP and ICO fields that Put16 and
// Put32 write.
void Put32Be(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Writes the 40-byte BITMAPINFOHEADER. A positive height means bottom row first, which is the
// order both callers store.
void PutInfoHeader(Bytes& b, int width, int height, int bpp, std::uint32_t imageSize) {
    Put32(b, 40);
    Put32(b, static_cast<std::uint32_t>(width));
    Put32(b, static_cast<std::uint32_t>(height));
    Put16(b, 1);
    Put16(b, static_cast<unsigned>(bpp));
    Put32(b, 0);  // BI_RGB
    Put32(b, imageSize);
    Put32(b, 2835);  // 72 dpi
    Put32(b, 2835);
    Put32(b, 0);
    Put32(b, 0);
}

// 24-bit, bottom row first, rows padded to four bytes.
Bytes Bmp(const Canvas& c) {
    const auto rgba = c.Rgba();
    const int w = c.Width(), h = c.Height();
    // A width of 79 needs 237 bytes and is padded to 240.
    const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) / 4 * 4;
    Bytes pixels;
    for (int y = h - 1; y >= 0; --y) {
        std::size_t start = pixels.size();
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgba[static_cast<std::size_t>(y * w + x) * 4];
            // The file order is blue, green, red; alpha is dropped, so a canvas meant for this
            // format needs an opaque background.
            pixels.insert(pixels.end(), {p[2], p[1], p[0]});
        }
        while (pixels.size() - start < stride) pixels.push_back(0);
    }
    Bytes b = {'B', 'M'};
    Put32(b, static_cast<std::uint32_t>(14 + 40 + pixels.size()));
    Put32(b, 0);
    Put32(b, 14 + 40);
    PutInfoHeader(b, w, h, 24, static_cast<std::uint32_t>(pixels.size()));
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// One 32-bit image with its AND mask (set where fully transparent).
Bytes Ico(const Canvas& c) {
    const auto rgba = c.Rgba();
    const int w = c.Width(), h = c.Height();
    Bytes image;
    const std::size_t maskStride = (static_cast<std::size_t>(w) + 31) / 32 * 4;
    Bytes colour, mask;
    for (int y = h - 1; y >= 0; --y) {
        Bytes maskRow(maskStride, 0);
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgba[static_cast<std::size_t>(y * w + x) * 4];
            colour.insert(colour.end(), {p[2], p[1], p[0], p[3]});
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
            if (p[3] == 0) maskRow[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        mask.insert(mask.end(), maskRow.begin(), maskRow.end());
    }
    // The header counts colour and mask rows together, so a 32-pixel icon states a height of 64,
    // with 4096 + 128 bytes of data.
    PutInfoHeader(image, w, 2 * h, 32, static_cast<std::uint32_t>(colour.size() + mask.size()));
    image.insert(image.end(), colour.begin(), colour.end());
    image.insert(image.end(), mask.begin(), mask.end());
    Bytes b;
    Put16(b, 0);
    Put16(b, 1);  // icon
    Put16(b, 1);  // one image
    // The directory has one byte for each side, and the format reads 0 as 256, which is what the
    // cast makes of 256.
    b.push_back(static_cast<std::uint8_t>(w));
    b.push_back(static_cast<std::uint8_t>(h));
    b.push_back(0);  // no palette
    b.push_back(0);
    Put16(b, 1);
    Put16(b, 32);
    Put32(b, static_cast<std::uint32_t>(image.size()));
    // The image follows the 6-byte header and the single 16-byte entry.
    Put32(b, 6 + 16);
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// The length counts the data alone, while the checksum covers type and data. `type` must have four
// characters.
void PngChunk(Bytes& png, const char* type, const Bytes& data) {
    Put32Be(png, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    Put32Be(png, Crc32(body.data(), body.size()));
}

// RGBA, 8 bits a channel; the zlib stream holds stored (uncompressed) deflate blocks, which
// every PNG reader takes and which need no compression library here.
Bytes Png(const Canvas& c) {
    const auto rgba = c.Rgba();
    const int w = c.Width(), h = c.Height();
    Bytes raw;
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), rgba.begin() + static_cast<long>(y) * w * 4, rgba.begin() + static_cast<long>(y + 1) * w * 4);
    }
    Bytes z = {0x78, 0x01};
    // A stored block has a 16-bit length, hence the 65535 limit. The at == 0 test lets empty input
    // still produce one final block, after which the break ends the loop.
    for (std::size_t at = 0; at < raw.size() || at == 0;) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        // The low bit marks the last block; the zero bits above it select the stored type.
        z.push_back(at + n == raw.size() ? 1 : 0);
        Put16(z, static_cast<unsigned>(n));
        Put16(z, static_cast<unsigned>(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
        if (n == 0) break;
    }
    // Adler-32 over the unpacked rows, filter bytes included, not over the block headers in z.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    Put32Be(z, (b << 16) | a);
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes header;
    Put32Be(header, static_cast<std::uint32_t>(w));
    Put32Be(header, static_cast<std::uint32_t>(h));
    // Eight bits a channel, colour type 6 (RGBA), then the standard compression and filter methods
    // and no interlacing.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    PngChunk(png, "IHDR", header);
    PngChunk(png, "IDAT", z);
    PngChunk(png, "IEND", {});
    return png;
}

// `name` becomes the file stem and `icon` chooses between .ico and .bmp; a PNG is made either way.
struct Picture {
    const char* name;
    bool icon;
    Canvas (*draw)();
};

const Picture kPictures[] = {
    {"quintara", true, ApplicationIcon},  // 128
    {"run", true, PlayIcon},              // 133
    {"pause", true, PauseIcon},           // 140
    {"failed", false, RedCross},          // 136
    {"passed", false, GreenCheck},        // 137
    {"running", false, MagnifyingGlass},  // 138
    {"ready", false, SpeechBubble},       // 139
};

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    // A lone argument starting with '-' is refused, so "--check" without a directory is not taken
    // for an output directory.
    if (!(argc == 2 && argv[1][0] != '-') && !check) {
        std::cerr << "usage: imagegen OUTDIR | imagegen --check DIR\n";
        return 2;
    }
    const std::string dir = argv[argc - 1];
    int differing = 0;
    for (const Picture& picture : kPictures) {
        const Canvas canvas = picture.draw();
        const std::pair<std::string, Bytes> files[] = {
            {std::string(picture.name) + (picture.icon ? ".ico" : ".bmp"), picture.icon ? Ico(canvas) : Bmp(canvas)},
            {std::string(picture.name) + ".png", Png(canvas)},
        };
        for (const auto& [name, bytes] : files) {
            const std::string path = dir + "/" + name;
            if (check) {
                std::ifstream in(path, std::ios::binary);
                const Bytes have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // The buffer iterators leave the stream's state alone, so good() is false here
                // only when the open failed; an existing empty file is reported as differing.
                if (!in.good() && have.empty()) {
                    std::cerr << path << ": missing\n";
                    ++differing;
                } else if (have != bytes) {
                    std::cerr << path << ": differs from what imagegen draws; run imagegen " << dir << "\n";
                    ++differing;
                }
                // Checking goes on through all files so that one run names each difference,
                // whereas writing stops at the first failure.
                continue;
            }
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                std::cerr << path << ": cannot write\n";
                return 1;
            }
        }
    }
    return differing == 0 ? 0 : 1;
}

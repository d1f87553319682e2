// Reader of the resource-script subset that res/quintara.rc uses: DIALOGEX templates with their
// controls, DLGINIT initial data (combo-box strings and MFC button properties), ICON and BITMAP
// files, STRINGTABLE and LANGUAGE, with #include and #define from the script's own headers.
// Styles are computed as windres computes them, so that the Windows build and the tables built
// from this reader agree. It runs on the build machine (rc2cpp) and in the tests; it depends on
// nothing of the program.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace res::rc {

// Anything the reader cannot read: what() is "file:line: message".
class Error : public std::runtime_error {
public:
    Error(const std::string& file, int line, const std::string& message);
    std::string file;
    int line;
    std::string message;
};

// The control kinds the program's dialogs hold, by window class and button type.
enum class Kind { Static, GroupBox, Button, CheckBox, MfcButton, ComboBox, ProgressBar };

struct Control {
    Kind kind = Kind::Static;
    std::string className;     // the window class: Static, Button, ComboBox, msctls_progress32, MfcButton
    int id = -1;
    std::u16string text;
    unsigned imageId = 0;      // an ICON control's icon resource, 0 otherwise
    int x = 0, y = 0, cx = 0, cy = 0;
    std::uint32_t style = 0;   // complete window style, WS_CHILD and WS_VISIBLE included
    std::uint32_t exStyle = 0;
    int line = 0;
};

struct ComboItem {
    int control = 0;
    std::u16string text;
};

// The properties an MFC button takes from its initial data.
struct MfcButtonInit {
    int control = 0;
    bool imageOnLeft = true;
    bool autoSize = false;
    bool tooltipShowsFullText = false;
    int style = 0;
    int cursorType = 0;
    bool hasTooltip = false;
    std::u16string tooltip;
    unsigned imageId = 0;      // icon resource, 0 for none
};

struct Dialog {
    unsigned id = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::uint32_t style = 0, exStyle = 0;
    std::u16string caption;
    std::u16string fontFace;
    int fontPoints = 0, fontWeight = 0, fontItalic = 0, fontCharset = 0;
    std::vector<Control> controls;  // in template (tab) order
    std::vector<ComboItem> comboItems;
    std::vector<MfcButtonInit> mfcButtons;
    std::string file;
    int line = 0;
};

struct Image {
    unsigned id = 0;
    bool icon = false;          // ICON, else BITMAP
    std::string fileName;       // as the script names it
    std::string path;           // resolved against the script's folder
    std::string picture;        // the comment after the statement: what the picture shows
    std::string file;           // the script and line of the statement
    int line = 0;
};

struct Script {
    std::vector<Dialog> dialogs;
    std::vector<std::pair<unsigned, std::u16string>> strings;
    std::vector<Image> images;
    int language = 0, sublanguage = 0;
};

// Reads the script at `path`, its "..." includes relative to the including file. Throws Error.
Script ParseFile(const std::string& path);
// Reads `text` as if it were the file `name` in folder `dir`. Throws Error.
Script ParseText(const std::string& text, const std::string& name, const std::string& dir);

// Pixels of an image file: width * height * 4 bytes, RGBA, top row first, alpha not
// premultiplied.
struct Pixels {
    int width = 0, height = 0;
    int bitsPerPixel = 0;       // as stored: 24 or 32
    std::vector<std::uint8_t> rgba;
};
// Decodes an uncompressed 24- or 32-bit BMP file, or the largest 32-bit image of an ICO file.
// Throws Error naming `file`:`line` (the statement that named it) when it cannot.
Pixels DecodeBmp(const std::vector<std::uint8_t>& bytes, const std::string& file, int line);
Pixels DecodeIco(const std::vector<std::uint8_t>& bytes, const std::string& file, int line);
Pixels LoadImage(const Image& image);

}  // namespace res::rc

// The program's resources as res/quintara.rc gives them, read when building (rc2cpp): the
// dialog templates with every style bit, their initial data, the strings, and the icons and
// bitmaps with their pixels. The framework's resource table (AfxApplicationResources) is made
// from these; a GUI backend that needs more than that table holds (window styles, extended
// styles, window classes, pixels) reads them here. Plain C++: no toolkit.
#pragma once

#include <cstdint>
#include <span>

#include "platform/afx/afx.h"

namespace res {

struct ControlResource {
    platform::afx::WindowKind kind;
    const char* className;   // window class: "Static", "Button", "ComboBox", "msctls_progress32", "MfcButton"
    int id;                  // -1 for IDC_STATIC
    const wchar_t* text;
    unsigned imageId;        // an icon picture (SS_ICON): its icon resource; 0 otherwise
    int x, y, cx, cy;        // dialog units
    std::uint32_t style;     // complete window style (WS_CHILD | WS_VISIBLE | type bits ...)
    std::uint32_t exStyle;   // extended window style (WS_EX_TRANSPARENT ...)
};

struct ComboItemResource {
    int control;
    const wchar_t* text;
};

// An MFC button's initial data.
struct MfcButtonResource {
    int control;
    platform::afx::CMFCButton::Look look;
    const wchar_t* tooltip;  // nullptr when the data sets none
    unsigned imageId;        // icon resource shown on the button, 0 for none
};

struct DialogResource {
    unsigned id;
    const wchar_t* caption;
    const wchar_t* fontFace;
    int fontPoints, fontWeight, fontItalic, fontCharset;
    int x, y, cx, cy;        // dialog units
    std::uint32_t style;     // WS_POPUP | WS_CAPTION | DS_MODALFRAME ...
    std::uint32_t exStyle;
    std::span<const ControlResource> controls;  // in template (tab) order
    std::span<const ComboItemResource> comboItems;
    std::span<const MfcButtonResource> mfcButtons;
};

struct StringResource {
    unsigned id;
    const wchar_t* text;
};

// An icon (ICON) or bitmap (BITMAP) of the script with its pixels.
struct ImageData {
    unsigned id;
    bool icon;
    int width, height;
    int bitsPerPixel;         // as stored in the file: 24 for the bitmaps, 32 for the icons
    const wchar_t* picture;   // what it shows
    const char* file;         // the file the script names, relative to res/ (e.g. "images/run.ico")
    const std::uint8_t* rgba; // width * height * 4 bytes: R, G, B, A; top row first; alpha not
                              // premultiplied (255 in every bitmap pixel)
};

// Everything the script defines, in script order. Defined by the file rc2cpp generates.
std::span<const DialogResource> Dialogs();
std::span<const StringResource> Strings();
std::span<const ImageData> Images();

// Look-ups by resource id; nullptr when the script has none. An id may name both an icon and a
// bitmap: FindImage prefers the icon, FindIcon and FindBitmap say which is meant.
const DialogResource* FindDialog(unsigned id);
const ImageData* FindImage(unsigned id);
const ImageData* FindIcon(unsigned id);
const ImageData* FindBitmap(unsigned id);

}  // namespace res

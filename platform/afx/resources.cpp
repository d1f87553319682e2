// GDI objects and the application's resources.
#include <map>
#include <mutex>

#include "platform/afx/afx.h"

namespace platform::afx {
namespace {

// Keeps one process-wide, mutex-guarded table of live GDI objects and answers lookups in the
// application's resource lists by linear search. Brushes, bitmaps and fonts enter the table
// through NewGdiObject, which returns a made-up number as the handle, and leave it through
// DeleteObject. Icons bypass the table: their handle is the address of their entry in the resource
// list, so that list must stay in place while handles are in use.
struct GdiTable {
    std::mutex mutex;
    std::map<const void*, GdiObject> live;
    std::uintptr_t next = 0x10000;
    int invalidDeletes = 0;
};

GdiTable& Gdi() {
    // Never destroyed: a detached worker may still use it while the process exits.
    static GdiTable* const table = new GdiTable;
    return *table;
}

const void* NewGdiObject(const GdiObject& object) {
    auto& table = Gdi();
    std::lock_guard<std::mutex> guard(table.mutex);
    // Stepping first makes the first handle 0x10010 and the second 0x10020. Numbers only grow, so
    // a deleted handle stays unknown instead of naming a newer object.
    table.next += 0x10;
    const auto* handle = reinterpret_cast<const void*>(table.next);
    table.live[handle] = object;
    return handle;
}

// Icons are handles onto the resource table: their address is the resource's.
const IconResource* FindIcon(UINT id) {
    for (const IconResource& icon : AfxApplicationResources().icons)
        if (icon.id == id) return &icon;
    return nullptr;
}

}  // namespace

HBRUSH CreateSolidBrush(COLORREF color) {
    GdiObject brush;
    brush.kind = GdiObject::Kind::Brush;
    brush.color = color;
    return reinterpret_cast<HBRUSH>(const_cast<void*>(NewGdiObject(brush)));
}

// Each call registers a new object, so loading the same id twice takes two deletes.
HBITMAP LoadBitmap(HINSTANCE, UINT id) {
    for (const BitmapResource& resource : AfxApplicationResources().bitmaps) {
        if (resource.id != id) continue;
        GdiObject bitmap;
        bitmap.kind = GdiObject::Kind::Bitmap;
        bitmap.resourceId = id;
        bitmap.width = resource.width;
        bitmap.height = resource.height;
        return reinterpret_cast<HBITMAP>(const_cast<void*>(NewGdiObject(bitmap)));
    }
    return nullptr;
}

BOOL DeleteObject(HGDIOBJ object) {
    auto& table = Gdi();
    std::lock_guard<std::mutex> guard(table.mutex);
    // Null, an already deleted handle and an icon's address are not keys here: erase returns 0 and
    // the call is counted as invalid.
    if (table.live.erase(object) == 1) return TRUE;
    ++table.invalidDeletes;
    return FALSE;
}

bool LookupGdiObject(const void* object, GdiObject* out) {
    auto& table = Gdi();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.live.find(object);
    if (found == table.live.end()) return false;
    // Copied under the lock, so the caller's data survives a delete on another thread. With a null
    // `out` the call just tells whether the handle is live.
    if (out != nullptr) *out = found->second;
    return true;
}

int LiveGdiObjectCount() {
    auto& table = Gdi();
    std::lock_guard<std::mutex> guard(table.mutex);
    return static_cast<int>(table.live.size());
}

int InvalidGdiDeleteCount() {
    auto& table = Gdi();
    std::lock_guard<std::mutex> guard(table.mutex);
    return table.invalidDeletes;
}

// Compares addresses without reading through the handle, so null or a foreign handle gives 0.
UINT IconResourceId(HICON icon) {
    const auto* resource = reinterpret_cast<const IconResource*>(icon);
    for (const IconResource& candidate : AfxApplicationResources().icons)
        if (&candidate == resource) return candidate.id;
    return 0;
}

HICON CWinApp::LoadIcon(UINT id) const {
    return reinterpret_cast<HICON>(const_cast<IconResource*>(FindIcon(id)));
}

BOOL CFont::CreateFont(int height, int, int, int, int weight, BYTE italic, BYTE underline,
                       BYTE strikeOut, BYTE charSet, BYTE outPrecision, BYTE clipPrecision,
                       BYTE quality, BYTE pitchAndFamily, const wchar_t* face) {
    // Releases the font held before, so repeated creation leaves one live object. With no font
    // held this returns early and adds no invalid delete.
    DeleteObject();
    GdiObject font;
    font.kind = GdiObject::Kind::Font;
    font.height = height;
    font.weight = weight;
    font.italic = italic != 0;
    font.underline = underline != 0;
    font.strikeOut = strikeOut != 0;
    font.charSet = charSet;
    font.outPrecision = outPrecision;
    font.clipPrecision = clipPrecision;
    font.quality = quality;
    font.pitchAndFamily = pitchAndFamily;
    font.faceName = face != nullptr ? face : L"";
    m_font = reinterpret_cast<HFONT>(const_cast<void*>(NewGdiObject(font)));
    return TRUE;
}

BOOL CFont::DeleteObject() {
    if (m_font == nullptr) return FALSE;
    // The afx:: qualifier is needed: unqualified, the name would find this member, which takes no
    // argument.
    const BOOL deleted = afx::DeleteObject(reinterpret_cast<HGDIOBJ>(m_font));
    m_font = nullptr;
    return deleted;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
    // A null icon is recorded too, although the result is FALSE.
    m_icons.push_back({x, y, icon});
    return icon != nullptr ? TRUE : FALSE;
}

CPaintDC::CPaintDC(CWnd* window) : m_window(window) {}

CPaintDC::~CPaintDC() = default;

int GetSystemMetrics(int index) {
    return index == SM_CXICON || index == SM_CYICON ? 32 : 0;
}

bool CString::LoadString(unsigned int id) {
    for (const auto& [key, text] : AfxApplicationResources().strings) {
        if (key == id) {
            m_text = text;
            return true;
        }
    }
    // An unknown id empties the string, so earlier text does not linger.
    m_text.clear();
    return false;
}

const DialogTemplate* FindDialogTemplate(UINT id) {
    for (const DialogTemplate& dialog : AfxApplicationResources().dialogs)
        if (dialog.id == id) return &dialog;
    return nullptr;
}

}  // namespace platform::afx

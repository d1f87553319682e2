// The framework's resource table, made from what res/quintara.rc defines (read when building by
// rc2cpp into res::Dialogs(), res::Strings() and res::Images()), and the look-ups of res/rcdata.h.
#include "platform/afx/afx.h"
#include "res/rcdata.h"

namespace res {
namespace {

// An icon is returned as soon as it is met, while a bitmap is only remembered. With `wanted` -1 an
// icon therefore wins over a bitmap of the same id wherever the two stand: bitmap 7 followed by
// icon 7 gives the icon.
const ImageData* Find(unsigned id, int wanted) {  // wanted: 1 icon, 0 bitmap, -1 either
    const ImageData* bitmap = nullptr;
    for (const ImageData& image : Images()) {
        if (image.id != id) continue;
        if (image.icon && wanted != 0) return &image;
        // The first bitmap of an id is kept and later ones are passed over; the loop goes on
        // because an icon may still follow.
        if (!image.icon && bitmap == nullptr) bitmap = &image;
    }
    // A bitmap may have been remembered even when an icon was asked for, so it is dropped here.
    return wanted == 1 ? nullptr : bitmap;
}

}  // namespace

// The first dialog with the id wins; null means that no dialog has it, so callers must test the
// result.
const DialogResource* FindDialog(unsigned id) {
    for (const DialogResource& dialog : Dialogs())
        if (dialog.id == id) return &dialog;
    return nullptr;
}

const ImageData* FindImage(unsigned id) { return Find(id, -1); }
const ImageData* FindIcon(unsigned id) { return Find(id, 1); }
const ImageData* FindBitmap(unsigned id) { return Find(id, 0); }

}  // namespace res

namespace platform::afx {
namespace {

ResourceTable MakeResources() {
    ResourceTable table;
    for (const res::StringResource& s : res::Strings()) table.strings.emplace_back(s.id, s.text);
    for (const res::ImageData& image : res::Images()) {
        if (image.icon)
            table.icons.push_back({image.id, image.width, image.height, image.picture});
        else
            table.bitmaps.push_back({image.id, image.width, image.height, image.bitsPerPixel, image.picture});
    }
    for (const res::DialogResource& d : res::Dialogs()) {
        DialogTemplate dialog;
        dialog.id = d.id;
        dialog.caption = d.caption;
        dialog.fontFace = d.fontFace;
        dialog.fontPoints = d.fontPoints;
        dialog.cx = d.cx;
        dialog.cy = d.cy;
        for (const res::ControlResource& c : d.controls)
            dialog.items.push_back({c.kind, c.id, c.text, c.x, c.y, c.cx, c.cy, c.style});
        for (const res::ComboItemResource& item : d.comboItems)
            dialog.comboItems.emplace_back(item.control, item.text);
        for (const res::MfcButtonResource& button : d.mfcButtons) {
            dialog.buttonLooks.emplace_back(button.control, button.look);
            // A button without a tooltip, or with image id 0, gets no entry in the list concerned,
            // so absence means none.
            if (button.tooltip != nullptr) dialog.buttonTooltips.emplace_back(button.control, button.tooltip);
            if (button.imageId != 0) dialog.buttonIcons.emplace_back(button.control, button.imageId);
        }
        table.dialogs.push_back(std::move(dialog));
    }
    return table;
}

}  // namespace

const ResourceTable& AfxApplicationResources() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this initialization happen once even when threads call together.
    static const ResourceTable table = MakeResources();
    return table;
}

}  // namespace platform::afx

// The pictures of the application's icon and bitmap resources, as the Qt backend shows them.
#pragma once

#include <QPixmap>

#include "platform/afx/afx.h"

namespace platform::afx::qt {

// The image of bitmap resource `id` (the size its resource gives); a null pixmap when the
// application has no such bitmap.
QPixmap BitmapPicture(UINT id);
// The image of an icon resource at `size` pixels square; a null pixmap for no icon.
QPixmap IconPicture(HICON icon, int size);
QPixmap IconPictureById(UINT id, int size);

// The icon that item `index` of dialog template `dialogId` names (an icon picture of the
// resource script); a null pixmap when the script names none.
QPixmap TemplateItemIcon(UINT dialogId, std::size_t index, int size);

}  // namespace platform::afx::qt

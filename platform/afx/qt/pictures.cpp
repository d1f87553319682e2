// Resource pictures: the pixels of the program's icon and bitmap files, as the resource script
// names them.
#include "platform/afx/qt/pictures.h"

#include <QImage>

#include "res/rcdata.h"

namespace platform::afx::qt {
namespace {

// An image of the resource script at `width` x `height`; null when the script has none.
QPixmap FromResource(const res::ImageData* image, int width, int height) {
    if (image == nullptr || image->rgba == nullptr || image->width <= 0 || image->height <= 0) return {};
    const QImage pixels(image->rgba, image->width, image->height, image->width * 4, QImage::Format_RGBA8888);
    QPixmap pixmap = QPixmap::fromImage(pixels.copy());
    if (pixmap.width() != width || pixmap.height() != height)
        pixmap = pixmap.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

}  // namespace

QPixmap BitmapPicture(UINT id) {
    const res::ImageData* image = res::FindBitmap(id);
    return image != nullptr ? FromResource(image, image->width, image->height) : QPixmap();
}

QPixmap IconPictureById(UINT id, int size) { return FromResource(res::FindIcon(id), size, size); }

QPixmap TemplateItemIcon(UINT dialogId, std::size_t index, int size) {
    if (const res::DialogResource* dialog = res::FindDialog(dialogId); dialog != nullptr && index < dialog->controls.size()) {
        if (const UINT id = dialog->controls[index].imageId; id != 0) return IconPictureById(id, size);
    }
    return {};
}

QPixmap IconPicture(HICON icon, int size) {
    if (icon == nullptr) return {};
    const UINT id = IconResourceId(icon);
    return id != 0 ? IconPictureById(id, size) : QPixmap();
}

}  // namespace platform::afx::qt

// Resource pictures: the pixels of the program's icon and bitmap files where the resources
// carry them, else drawn from the resources' own descriptions of what they show.
#include "platform/afx/qt/pictures.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#if defined(QUINTARA_RES_PIXELS)
#include "res/rcdata.h"
#endif

namespace platform::afx::qt {
namespace {

bool Has(const std::wstring& text, const wchar_t* word) { return text.find(word) != std::wstring::npos; }

// The colour the description gives the main shape, by the first colour word it names.
QColor NamedColour(const std::wstring& text, const QColor& fallback) {
    struct Named {
        const wchar_t* word;
        QColor colour;
    };
    static const Named kColours[] = {
        {L"red", QColor(220, 30, 30)},   {L"green", QColor(30, 160, 50)}, {L"yellow", QColor(250, 210, 40)},
        {L"blue", QColor(30, 90, 200)},  {L"black", QColor(0, 0, 0)},
    };
    std::size_t best = std::wstring::npos;
    QColor colour = fallback;
    for (const Named& named : kColours) {
        const std::size_t at = text.find(named.word);
        if (at < best) {
            best = at;
            colour = named.colour;
        }
    }
    return colour;
}

void DrawCross(QPainter& p, const QRectF& r, const QColor& colour) {
    p.setPen(QPen(colour, r.width() * 0.16, Qt::SolidLine, Qt::RoundCap));
    const QRectF in = r.adjusted(r.width() * 0.2, r.height() * 0.2, -r.width() * 0.2, -r.height() * 0.2);
    p.drawLine(in.topLeft(), in.bottomRight());
    p.drawLine(in.topRight(), in.bottomLeft());
}

void DrawCheckMark(QPainter& p, const QRectF& r, const QColor& colour) {
    p.setPen(QPen(colour, r.width() * 0.15, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPolygonF tick;
    tick << QPointF(r.left() + r.width() * 0.18, r.top() + r.height() * 0.52)
         << QPointF(r.left() + r.width() * 0.42, r.top() + r.height() * 0.76)
         << QPointF(r.left() + r.width() * 0.84, r.top() + r.height() * 0.24);
    p.drawPolyline(tick);
}

void DrawMagnifier(QPainter& p, const QRectF& r) {
    const QRectF lens(r.left() + r.width() * 0.12, r.top() + r.height() * 0.12, r.width() * 0.5, r.height() * 0.5);
    p.setPen(QPen(QColor(90, 90, 90), r.width() * 0.09, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(lens.center() + QPointF(lens.width() * 0.36, lens.height() * 0.36),
               QPointF(r.right() - r.width() * 0.12, r.bottom() - r.height() * 0.12));
    p.setBrush(QColor(200, 230, 255));
    p.setPen(QPen(QColor(60, 60, 60), r.width() * 0.06));
    p.drawEllipse(lens);
}

void DrawSpeechBubble(QPainter& p, const QRectF& r, const QColor& colour) {
    QPainterPath bubble;
    const QRectF body(r.left() + r.width() * 0.08, r.top() + r.height() * 0.12, r.width() * 0.84, r.height() * 0.56);
    bubble.addRoundedRect(body, r.width() * 0.14, r.height() * 0.14);
    QPolygonF tail;
    tail << QPointF(body.left() + body.width() * 0.25, body.bottom() - 1)
         << QPointF(body.left() + body.width() * 0.18, r.bottom() - r.height() * 0.1)
         << QPointF(body.left() + body.width() * 0.48, body.bottom() - 1);
    bubble.addPolygon(tail);
    bubble.setFillRule(Qt::WindingFill);
    p.setPen(QPen(colour.darker(140), r.width() * 0.03));
    p.setBrush(colour);
    p.drawPath(bubble.simplified());
    p.setPen(QPen(colour.darker(180), r.width() * 0.05, Qt::SolidLine, Qt::RoundCap));
    for (int line = 0; line < 2; ++line) {
        const double y = body.top() + body.height() * (0.38 + 0.26 * line);
        p.drawLine(QPointF(body.left() + body.width() * 0.2, y), QPointF(body.right() - body.width() * 0.2, y));
    }
}

void DrawDisc(QPainter& p, const QRectF& r, const QColor& colour) {
    p.setPen(QPen(colour.darker(150), r.width() * 0.04));
    p.setBrush(colour);
    p.drawEllipse(r.adjusted(r.width() * 0.04, r.height() * 0.04, -r.width() * 0.04, -r.height() * 0.04));
}

void DrawPlay(QPainter& p, const QRectF& r) {
    QPolygonF triangle;
    triangle << QPointF(r.left() + r.width() * 0.38, r.top() + r.height() * 0.26)
             << QPointF(r.left() + r.width() * 0.38, r.top() + r.height() * 0.74)
             << QPointF(r.left() + r.width() * 0.76, r.top() + r.height() * 0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPolygon(triangle);
}

void DrawPause(QPainter& p, const QRectF& r) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(r.left() + r.width() * 0.32, r.top() + r.height() * 0.27, r.width() * 0.13, r.height() * 0.46));
    p.drawRect(QRectF(r.left() + r.width() * 0.55, r.top() + r.height() * 0.27, r.width() * 0.13, r.height() * 0.46));
}

// A plug in front of a nine-pin serial connector: the application's own picture.
void DrawPlugAndConnector(QPainter& p, const QRectF& r) {
    QPainterPath shell;
    const QRectF face(r.left() + r.width() * 0.08, r.top() + r.height() * 0.22, r.width() * 0.64, r.height() * 0.4);
    QPolygonF trapezoid;
    trapezoid << face.topLeft() << face.topRight() << QPointF(face.right() - face.width() * 0.12, face.bottom())
              << QPointF(face.left() + face.width() * 0.12, face.bottom());
    p.setPen(QPen(QColor(40, 40, 40), r.width() * 0.03));
    p.setBrush(QColor(150, 160, 175));
    p.drawPolygon(trapezoid);
    p.setBrush(QColor(40, 40, 40));
    const double pin = r.width() * 0.05;
    for (int i = 0; i < 5; ++i)
        p.drawEllipse(QPointF(face.left() + face.width() * (0.2 + 0.15 * i), face.top() + face.height() * 0.33), pin / 2, pin / 2);
    for (int i = 0; i < 4; ++i)
        p.drawEllipse(QPointF(face.left() + face.width() * (0.27 + 0.15 * i), face.top() + face.height() * 0.68), pin / 2, pin / 2);
    p.setBrush(QColor(30, 90, 200));
    const QRectF plug(r.left() + r.width() * 0.58, r.top() + r.height() * 0.52, r.width() * 0.34, r.height() * 0.3);
    p.drawRoundedRect(plug, r.width() * 0.04, r.height() * 0.04);
    p.setPen(QPen(QColor(220, 220, 220), r.width() * 0.05));
    p.drawLine(QPointF(plug.left() + plug.width() * 0.3, plug.bottom()), QPointF(plug.left() + plug.width() * 0.3, r.bottom()));
    p.drawLine(QPointF(plug.left() + plug.width() * 0.7, plug.bottom()), QPointF(plug.left() + plug.width() * 0.7, r.bottom()));
}

}  // namespace

QPixmap DrawDescribedPicture(const std::wstring& description, int width, int height) {
    QPixmap pixmap(std::max(1, width), std::max(1, height));
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width, height);
    const QRectF r((width - side) / 2.0, (height - side) / 2.0, side, side);
    if (Has(description, L"cross")) {
        DrawCross(p, r, NamedColour(description, Qt::red));
    } else if (Has(description, L"check mark")) {
        DrawCheckMark(p, r, NamedColour(description, Qt::green));
    } else if (Has(description, L"magnifying")) {
        DrawMagnifier(p, r);
    } else if (Has(description, L"speech bubble")) {
        DrawSpeechBubble(p, r, NamedColour(description, Qt::yellow));
    } else if (Has(description, L"play")) {
        DrawDisc(p, r, QColor(30, 90, 200));
        DrawPlay(p, r);
    } else if (Has(description, L"pause")) {
        DrawDisc(p, r, QColor(30, 90, 200));
        DrawPause(p, r);
    } else {
        DrawPlugAndConnector(p, r);
    }
    return pixmap;
}

#if defined(QUINTARA_RES_PIXELS)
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
#endif

QPixmap BitmapPicture(UINT id) {
#if defined(QUINTARA_RES_PIXELS)
    if (const res::ImageData* image = res::FindBitmap(id)) {
        QPixmap pixmap = FromResource(image, image->width, image->height);
        if (!pixmap.isNull()) return pixmap;
    }
#endif
    for (const BitmapResource& bitmap : AfxApplicationResources().bitmaps)
        if (bitmap.id == id) return DrawDescribedPicture(bitmap.picture, bitmap.width, bitmap.height);
    return {};
}

QPixmap IconPictureById(UINT id, int size) {
#if defined(QUINTARA_RES_PIXELS)
    QPixmap pixmap = FromResource(res::FindIcon(id), size, size);
    if (!pixmap.isNull()) return pixmap;
#endif
    for (const IconResource& icon : AfxApplicationResources().icons)
        if (icon.id == id) return DrawDescribedPicture(icon.picture, size, size);
    return {};
}

QPixmap TemplateItemIcon(UINT dialogId, std::size_t index, int size) {
#if defined(QUINTARA_RES_PIXELS)
    if (const res::DialogResource* dialog = res::FindDialog(dialogId); dialog != nullptr && index < dialog->controls.size()) {
        if (const UINT id = dialog->controls[index].imageId; id != 0) return IconPictureById(id, size);
    }
#else
    (void)dialogId;
    (void)index;
    (void)size;
#endif
    return {};
}

QPixmap IconPicture(HICON icon, int size) {
    if (icon == nullptr) return {};
    const UINT id = IconResourceId(icon);
    return id != 0 ? IconPictureById(id, size) : QPixmap();
}

}  // namespace platform::afx::qt

// Writes the application's icon as a PNG file, for the desktop entry: quintara-icon FILE [SIZE].
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

#include "platform/afx/qt/pictures.h"
#include "res/resource.h"

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    if (argc < 2) {
        std::fputs("usage: quintara-icon FILE [SIZE]\n", stderr);
        return 2;
    }
    const int size = argc > 2 ? std::atoi(argv[2]) : 128;
    const QPixmap icon = platform::afx::qt::IconPictureById(IDR_MAINFRAME, size > 0 ? size : 128);
    return !icon.isNull() && icon.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}

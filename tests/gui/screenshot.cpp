// gui_screenshot FILE [X Y WIDTH HEIGHT]: saves a picture of the X display's screen, or of the
// given rectangle of it, as PNG.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    if ((argc != 2 && argc != 6) || QGuiApplication::primaryScreen() == nullptr) {
        std::fputs("usage: gui_screenshot FILE [X Y WIDTH HEIGHT] (on an X display)\n", stderr);
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = argc == 6 ? screen->grabWindow(0, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                                        std::atoi(argv[5]))
                                   : screen->grabWindow(0);
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}

// Writes the program's icon into an icon theme folder (hicolor/<n>x<n>/apps/quillmeter.png
// for every usual size), drawn by the same code as the window's icon. Run at build time to
// fill the bundle's share/icons for its desktop entry.
#include <QDir>
#include <QGuiApplication>
#include <cstdio>

#include "ui/Icons.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ICON-THEME-FOLDER\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QString("%1/%2x%2/apps").arg(root).arg(size);
        const QString file = folder + "/quillmeter.png";
        if (!QDir().mkpath(folder) ||
            !quillmeter::Icons::draw(quillmeter::Icons::Symbol::running, size).save(file)) {
            std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}

// A Qt viewer of twenty lines: shows FILE at the screen's top-left corner,
// in a window of its size, through QImageReader's plugins, says "shown" once
// it is on the screen, and closes after SECONDS. For the screenshot test.
#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3) return std::fprintf(stderr, "usage: viewer_qt FILE SECONDS\n"), 2;
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QImage image = reader.read();
    if (image.isNull())
        return std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(reader.errorString())), 1;
    QLabel label;
    label.setWindowFlags(Qt::FramelessWindowHint);
    label.setContentsMargins(0, 0, 0, 0);
    label.setPixmap(QPixmap::fromImage(image));
    label.setFixedSize(image.size());
    label.move(0, 0);
    label.show();
    QTimer::singleShot(500, [] { std::puts("shown"), std::fflush(stdout); });
    QTimer::singleShot(std::atoi(argv[2]) * 1000, &app, &QApplication::quit);
    return app.exec();
}

// Times QImageReader::read on a file with the plugins of one folder only
// (ours, or the machine's, whose "tga" plugin is Qt's own), after checking
// once that the picture holds the library's pixels. Prints the median and the
// fastest of the runs in milliseconds.
//
//   qt-bench PLUGIN_FOLDER FILE RUNS
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImageReader>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "tgaimage.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) return std::fprintf(stderr, "usage: qt-bench PLUGIN_FOLDER FILE RUNS\n"), 2;
    QCoreApplication::setLibraryPaths({QString::fromLocal8Bit(argv[1])});
    const QString path = QString::fromLocal8Bit(argv[2]);
    const int runs = std::atoi(argv[3]);
    QImage image = QImageReader(path).read();
    if (image.isNull()) return std::fprintf(stderr, "%s: not read\n", argv[2]), 1;
    tgaimage_file* file = nullptr;
    QImage want;
    if (tgaimage_open_path(argv[2], nullptr, &file, nullptr) == TGAIMAGE_OK) {
        want = QImage(image.size(), QImage::Format_RGBA8888);
        tgaimage_read_options options;
        tgaimage_read_options_init(&options);
        options.layout = TGAIMAGE_LAYOUT_RGBA8;
        tgaimage_read_into(file, &options, want.bits(), size_t(want.bytesPerLine()), nullptr);
        tgaimage_close(file);
    }
    if (image.convertToFormat(QImage::Format_RGBA8888) != want)
        std::fprintf(stderr, "note: %s from %s: not the library's pixels\n", argv[2], argv[1]);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        image = QImage();  // freed first, as the gdk-pixbuf side frees its pixbuf
        image = QImageReader(path).read();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.1f %.1f\n", ms[ms.size() / 2], ms[0]);
    return 0;
}

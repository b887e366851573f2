// The Qt plugin through QImageReader and QImageWriter, as an application
// uses it, with QT_PLUGIN_PATH naming the build's plugin folder: the corpus
// gives the library's pixels in the format the file calls for, a round trip
// at every depth gives the picture back, the TGA 2.0 fields travel as text,
// size and format come without a decode, and the reliability suite's
// hostile files give the library's pixels or nothing, in bounded memory.
#include <sys/resource.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QTest>
#include <cstdlib>

#include "tgaimage.h"

namespace {

// The library's own decode of a file: RGBA, top row first; null when the
// library refuses it.
QImage libraryPicture(const QString& path)
{
    // Goes straight to the library, past Qt and the plugin, so that it can serve as the reference
    // for both the corpus and the hostile files.
    tgaimage_file* file = nullptr;
    if (tgaimage_open_path(QFile::encodeName(path).constData(), nullptr, &file, nullptr) !=
        TGAIMAGE_OK)
        return {};
    QImage picture;
    const tgaimage_facts* facts = tgaimage_get_facts(file);
    // The check walks the file without a picture, so that a header that lies
    // costs the test no memory either.
    if (facts->decodable == TGAIMAGE_OK && facts->width > 0 && facts->height > 0 &&
        tgaimage_check(file, nullptr) == TGAIMAGE_OK) {
        picture = QImage(facts->width, facts->height, QImage::Format_RGBA8888);
        tgaimage_read_options options;
        tgaimage_read_options_init(&options);
        options.layout = TGAIMAGE_LAYOUT_RGBA8;
        // The library writes into the QImage's own memory, with its bytes per line as the stride.
        // A failed read drops the picture, so a half-filled one is never taken for the truth.
        if (tgaimage_read_into(file, &options, picture.bits(), size_t(picture.bytesPerLine()),
                               nullptr) != TGAIMAGE_OK)
            picture = QImage();
    }
    tgaimage_close(file);
    return picture;
}

// Empty when the two hold the same pixels, else the first that differs.
QString differs(const QImage& got, const QImage& want)
{
    // Sizes come first, because the loops below use the bounds of one image to index both.
    if (got.size() != want.size())
        return QStringLiteral("%1x%2, not %3x%4")
            .arg(got.width())
            .arg(got.height())
            .arg(want.width())
            .arg(want.height());
    // Brought to one format, so that an Indexed8 or gray picture is compared by its colors, not by
    // its index bytes.
    const QImage a = got.convertToFormat(QImage::Format_RGBA8888);
    const QImage b = want.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return QStringLiteral("pixel (%1, %2) is %3, not %4")
                    .arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 8, 16)
                    .arg(b.pixel(x, y), 8, 16);
    return {};
}

// Both sides must be at least 2, as they are divided by one less. Red runs 0 to 255 across and
// green down: in a row of 9 pixels, x = 4 gives 4 * 255 / 8 = 127. Blue steps by 7 from pixel to
// pixel, so that neighbors differ, and alpha stays within 128 to 255.
QImage pattern(int width, int height, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgba(x * 255 / (width - 1), y * 255 / (height - 1),
                                 (x * 7 + y * 13) & 255, alpha ? 255 - ((x + y) & 127) : 255));
    return image;
}

// The file as bytes, empty when the writer refuses. An empty subType leaves the depth open, and a
// compression above 0 asks for run-length data.
QByteArray written(const QImage& image, const QByteArray& subType, int compression)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tga");
    writer.setSubType(subType);
    writer.setCompression(compression);
    if (!writer.write(image)) return {};
    return bytes;
}

// Names the format, so the bytes are not sniffed first; a refused file comes back as a null image.
QImage readBack(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "tga");
    return reader.read();
}

}  // namespace

// Qt Test runs the slots in the order they are declared, with initTestCase() first. hostileFiles()
// must stay last: it silences the plugin's warnings and caps the memory of the whole process,
// which later tests would inherit.
class TestQtPlugin : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Only the build's plugin folder: another "tga" plugin of the machine
        // must not answer for ours.
        QStringList ours;
        // The paths are compared as text below, so links and relative names in the variable are
        // resolved first.
        for (const QString& path :
             qEnvironmentVariable("QT_PLUGIN_PATH").split(QDir::listSeparator()))
            ours << QDir(path).canonicalPath();
        // Works on a copy of the list, since removing a path changes the one Qt holds.
        const QStringList paths = QCoreApplication::libraryPaths();
        for (const QString& path : paths)
            if (!ours.contains(path)) QCoreApplication::removeLibraryPath(path);
        QVERIFY(QImageReader::supportedImageFormats().contains("tga"));
    }

    // Compares the plugin with the library on each manifest row that names a reference.
    // Disagreements are counted and named one by one, so a single run shows them all before the
    // comparison at the end fails.
    void corpus()
    {
        const QString corpus = qEnvironmentVariable("TGA_CORPUS_DIR");
        QFile manifest(corpus + QStringLiteral("/MANIFEST.tsv"));
        if (!manifest.open(QIODevice::ReadOnly)) QSKIP("no corpus manifest");
        const QList<QByteArray> columns = manifest.readLine().trimmed().split('\t');
        // Columns are found by their names in the first line, so the manifest may reorder or add
        // columns.
        const qsizetype fileColumn = columns.indexOf("file");
        const qsizetype referenceColumn = columns.indexOf("reference");
        QVERIFY(fileColumn >= 0 && referenceColumn >= 0);
        int files = 0, agree = 0;
        while (!manifest.atEnd()) {
            // Cuts off just the line end: trimmed() would also take trailing tabs, and with them
            // the empty last fields.
            const QList<QByteArray> fields = manifest.readLine().chopped(1).split('\t');
            if (fields.size() <= referenceColumn || fields[referenceColumn].isEmpty()) continue;
            const QString name = QString::fromUtf8(fields[fileColumn]);
            const QString path = corpus + QLatin1Char('/') + name;
            ++files;
            const QImage want = libraryPicture(path);
            // No format is named here, so Qt has to find its way to the plugin as it does for an
            // application.
            QImageReader reader(path);
            const QImage got = reader.read();
            // A file the library refuses must be refused by the plugin as well; a picture from it
            // counts as a disagreement.
            if (want.isNull()) {
                if (got.isNull())
                    ++agree;
                else
                    qWarning("%s: reads, the library refuses it", qPrintable(name));
                continue;
            }
            const QString problem = got.isNull() ? reader.errorString() : differs(got, want);
            if (problem.isEmpty())
                ++agree;
            else
                qWarning("%s: %s", qPrintable(name), qPrintable(problem));
        }
        qInfo("QImageReader: %d of %d corpus files give the library's pixels or its refusal", agree,
              files);
        QCOMPARE(agree, files);
    }

    // Each row gives the format of the image written, the depth asked for, and the format the file
    // must come back in.
    void formatsAsTheFileCallsFor_data()
    {
        QTest::addColumn<int>("given");
        QTest::addColumn<QByteArray>("subType");
        QTest::addColumn<int>("format");
        QTest::newRow("8-bit color-mapped")
            << int(QImage::Format_Indexed8) << QByteArray("8") << int(QImage::Format_Indexed8);
        // The filter writes gray as a color map of grays.
        QTest::newRow("8-bit gray")
            << int(QImage::Format_Grayscale8) << QByteArray("8") << int(QImage::Format_Indexed8);
        QTest::newRow("16-bit") << int(QImage::Format_RGB32) << QByteArray("16")
                                << int(QImage::Format_RGB32);
        QTest::newRow("24-bit") << int(QImage::Format_RGB32) << QByteArray("24")
                                << int(QImage::Format_RGB32);
        QTest::newRow("32-bit with alpha")
            << int(QImage::Format_ARGB32) << QByteArray("32") << int(QImage::Format_ARGB32);
    }

    void formatsAsTheFileCallsFor()
    {
        QFETCH(int, given);
        QFETCH(QByteArray, subType);
        QFETCH(int, format);
        // The pattern has alpha only where the row is ARGB32, so the other rows do not ask a depth
        // to hold alpha it has no place for.
        const QImage image =
            pattern(9, 7, given == QImage::Format_ARGB32).convertToFormat(QImage::Format(given));
        QBuffer buffer;
        buffer.setData(written(image, subType, 0));
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "tga");
        // Said before the read, then given by it.
        QCOMPARE(int(reader.imageFormat()), format);
        QCOMPARE(int(reader.read().format()), format);
    }

    // Needs a file from the corpus: the writer stores gray as a color map, so a round trip cannot
    // produce a true gray file.
    void grayFilesComeAsGrayscale8()
    {
        const QString path = qEnvironmentVariable("TGA_CORPUS_DIR") +
                             QStringLiteral("/ftrvxmtrx-tga/monochrome8_bottom_left_rle.tga");
        if (!QFile::exists(path)) QSKIP("no corpus");
        QImageReader reader(path);
        QCOMPARE(reader.imageFormat(), QImage::Format_Grayscale8);
        QCOMPARE(reader.read().format(), QImage::Format_Grayscale8);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("subType");
        QTest::addColumn<int>("compression");
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<int>("tolerance");  // of each color channel
        // Runs every depth both raw and run-length. The default row has alpha and names no depth,
        // so the file must come out at 32 bits.
        for (const int compression : {0, 1}) {
            const char* how = compression ? "run-length" : "raw";
            QTest::addRow("8-bit %s", how) << QByteArray("8") << compression << false << 0;
            // Five bits leave 32 levels about 8.2 apart, so the nearest is at most about 4.1 away,
            // and rounding back to 8 bits can bring that to 5.
            QTest::addRow("16-bit %s", how) << QByteArray("16") << compression << false
                                            << 5;  // 5 bits: 255 / 31 / 2, and the rounding back
            QTest::addRow("24-bit %s", how) << QByteArray("24") << compression << false << 0;
            QTest::addRow("32-bit %s", how) << QByteArray("32") << compression << true << 0;
            QTest::addRow("default %s", how) << QByteArray() << compression << true << 0;
        }
    }

    // Writes the pattern, checks the header bytes, then compares each pixel read back with the one
    // written.
    void roundTrip()
    {
        QFETCH(QByteArray, subType);
        QFETCH(int, compression);
        QFETCH(bool, alpha);
        QFETCH(int, tolerance);
        // A packet holds at most 128 pixels, so a run-length row of 300 needs at least three.
        QImage image = pattern(300, 37, alpha);  // rows longer than a run-length packet
        if (subType == "8") {
            // At most 256 colors; the writer keeps them in a color map.
            image = image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
            QVERIFY(image.colorCount() <= 256);
        }
        const QByteArray bytes = written(image, subType, compression);
        QVERIFY(bytes.size() > 18);
        // Byte 16 of a TGA header is the bits per pixel and byte 2 the image type: raw types are 1
        // to 3, their run-length twins 9 to 11, so anything above 8 means run-length.
        const int depth = uint8_t(bytes[16]);
        QCOMPARE(depth, subType.isEmpty() ? 32 : subType.toInt());
        QCOMPARE(uint8_t(bytes[2]) > 8, compression > 0);
        const QImage back = readBack(bytes);
        QVERIFY(!back.isNull());
        const QImage a = back.convertToFormat(QImage::Format_ARGB32);
        const QImage b = image.convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(a.size(), b.size());
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                // The tolerance is for the color channels alone; alpha has to match exactly, also
                // at 16 bits, where both sides must be opaque.
                if (std::abs(qRed(p) - qRed(q)) > tolerance ||
                    std::abs(qGreen(p) - qGreen(q)) > tolerance ||
                    std::abs(qBlue(p) - qBlue(q)) > tolerance || qAlpha(p) != qAlpha(q))
                    QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is %3, not %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(p, 8, 16)
                                         .arg(q, 8, 16)));
            }
    }

    // The two-line comment has to be split over two fields and joined again, and the date, a leap
    // day, has to survive as numbers and come back as the same ISO text.
    void fieldsTravelAsText()
    {
        QImage image = pattern(4, 3, false);
        image.setText(QStringLiteral("Author"), QStringLiteral("A. Painter"));
        image.setText(QStringLiteral("Comment"), QStringLiteral("first line\nsecond line"));
        image.setText(QStringLiteral("Software"), QStringLiteral("a test"));
        image.setText(QStringLiteral("Job"), QStringLiteral("covers"));
        image.setText(QStringLiteral("CreationDate"), QStringLiteral("2024-02-29T13:14:15"));
        QBuffer buffer;
        buffer.setData(written(image, "24", 0));
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "tga");
        // Before the read, from the header and tail alone.
        QCOMPARE(reader.text(QStringLiteral("Author")), QStringLiteral("A. Painter"));
        const QImage back = reader.read();
        // Compared with the text set on the image, so the values are written down only once.
        for (const char* key : {"Author", "Comment", "Software", "Job", "CreationDate"})
            QCOMPARE(back.text(QString::fromLatin1(key)), image.text(QString::fromLatin1(key)));
    }

    // The sizes are little-endian, so ff ff is 65535 each way; 32 is the depth, and the 8 after it
    // says eight alpha bits. At 4 bytes a pixel the picture would take 17179344900 bytes, so the
    // size and format must come without making room for it.
    void sizeAndFormatWithoutADecode()
    {
        // 18 bytes claiming 65535 x 65535 pixels of 32 bits with alpha.
        const char header[18] = {0, 0, 2, 0,      0,      0,      0,      0,  0,
                                 0, 0, 0, '\xff', '\xff', '\xff', '\xff', 32, 8};
        QBuffer buffer;
        buffer.setData(header, sizeof header);
        buffer.open(QIODevice::ReadOnly);
        // No format is named, so canRead() has to accept these 18 bytes, the fewest it takes.
        QImageReader reader(&buffer);
        QCOMPARE(reader.format(), QByteArray("tga"));
        QCOMPARE(reader.size(), QSize(65535, 65535));
        QCOMPARE(reader.imageFormat(), QImage::Format_ARGB32);
        // No row follows the header, so there is no picture to give.
        QVERIFY(reader.read().isNull());
    }

    // TGA has no signature at its start, so the plugin judges the header's values. It must know
    // its own file by them and must not claim bytes that open with the PNG signature.
    void sniffedByItsBytes()
    {
        QBuffer tga;
        tga.setData(written(pattern(5, 5, false), "24", 1));
        tga.open(QIODevice::ReadOnly);
        QCOMPARE(QImageReader::imageFormat(&tga), QByteArray("tga"));
        QBuffer other;
        other.setData(QByteArray("\x89PNG\r\n\x1a\n and then some bytes that are no TGA"));
        other.open(QIODevice::ReadOnly);
        QVERIFY(QImageReader::imageFormat(&other) != "tga");
    }

    // Reads each file in the index through the plugin and holds it to the library's answer. A
    // crash, an allocation the plugin should not make or a picture from a refused file fails the
    // test.
    void hostileFiles()
    {
        // Each refusal is said; thousands of them are not read here.
        QLoggingCategory::setFilterRules(QStringLiteral("qt.imageformats.tgafilter.warning=false"));
        const QString dir = qEnvironmentVariable("TGA_HOSTILE_DIR");
        QFile index(dir + QStringLiteral("/index.tsv"));
        QVERIFY2(index.open(QIODevice::ReadOnly), "no hostile files (write_hostile makes them)");
        // Far below the 12 to 16 GiB the huge headers claim.
        const rlimit limit{1ull << 30, 1ull << 30};
        if (qEnvironmentVariableIsEmpty("TGA_TEST_NO_LIMIT"))
            QCOMPARE(setrlimit(RLIMIT_AS, &limit), 0);
        QStringList files;
        // The name is what comes before the first tab; the rest of the line is not used.
        while (!index.atEnd())
            files << dir + QLatin1Char('/') + QString::fromUtf8(index.readLine().split('\t')[0]);
        const QString bomb = qEnvironmentVariable("TGA_CORPUS_DIR") +
                             QStringLiteral("/oiio/targa/src/crash-bomb-65535.tga");
        // Joins the list only where the corpus is present, so the test runs without it.
        if (QFile::exists(bomb)) files << bomb;
        int refused = 0;
        for (const QString& path : files) {
            // The library's decode runs under the same limit; it walks the file before making a
            // picture, so a lying header costs little here too.
            const QImage want = libraryPicture(path);
            // With the format named, the plugin takes the file without sniffing it, so headers
            // canRead() would turn down still reach read().
            QImageReader reader(path, "tga");
            const QImage got = reader.read();
            if (want.isNull()) {
                ++refused;
                QVERIFY2(got.isNull(),
                         qPrintable(path + QStringLiteral(": reads, the library refuses it")));
            } else {
                const QString problem =
                    got.isNull() ? QStringLiteral("refused") : differs(got, want);
                // Stops at the first disagreement and names the file, unlike corpus(), which
                // counts them.
                QVERIFY2(problem.isEmpty(), qPrintable(path + QStringLiteral(": ") + problem));
            }
        }
        qInfo("%lld hostile files, %d refused by the library and by the plugin",
              qlonglong(files.size()), refused);
    }
};

// Sets up a QCoreApplication, which the library paths need, but no GUI, so the test runs without a
// display.
QTEST_GUILESS_MAIN(TestQtPlugin)
#include "test_qt.moc"

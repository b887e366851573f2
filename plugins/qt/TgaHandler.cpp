/*
 * Reads and writes TGA pictures for Qt by handing the work to the tgaimage library and shaping its
 * rows into a QImage. On the read side, file() opens the device once and keeps the result, which
 * read() and option() share, so size, format and text are answered from the facts before any
 * decode. One function picks the pixel format for both, so the format announced is the format
 * delivered. On the write side, setOption() stores depth and compression, and write() uses them to
 * stream rows from the bottom up into the device.
 */
#include "TgaHandler.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLoggingCategory>
#include <QVariant>
#include <cstdlib>
#include <cstring>

#include "picture.h"

// Warnings show by default; a filter rule on this category name silences them, as the hostile-file
// test does.
Q_LOGGING_CATEGORY(lcTga, "qt.imageformats.tgafilter", QtWarningMsg)

namespace {

// The header, the longest image ID and the largest color map the library
// reads: all that decides whether a file can be read.
constexpr qint64 kHeaderPart = 18 + 255 + 1024;

// The words that open a warning: a file's path, or a general phrase for a QBuffer, another device
// or a null one.
QString nameOf(const QIODevice* device)
{
    if (const auto* file = qobject_cast<const QFile*>(device)) return file->fileName();
    return QStringLiteral("the image");
}

// The QImage format of the picture a read gives, from the facts alone.
QImage::Format formatOf(const tgaimage_facts& facts)
{
    // Gray with alpha becomes ARGB32 because Grayscale8 has no room for alpha, while a
    // color-mapped picture keeps its alpha in the color table.
    switch (facts.kind) {
    case TGAIMAGE_KIND_COLOR_MAPPED: return QImage::Format_Indexed8;
    case TGAIMAGE_KIND_GRAY: return facts.alpha ? QImage::Format_ARGB32 : QImage::Format_Grayscale8;
    default: return facts.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    }
}

// The library's layout for a format: RGB32 from RGB rows, which the library
// makes faster than RGBA ones, ARGB32 from RGBA rows.
tgaimage_layout layoutOf(QImage::Format format)
{
    // The default stands for ARGB32. read() picks its row conversion by the layout chosen here, so
    // a new format needs a matching case there too.
    switch (format) {
    case QImage::Format_Indexed8: return TGAIMAGE_LAYOUT_INDEXED8;
    case QImage::Format_Grayscale8: return TGAIMAGE_LAYOUT_GRAY8;
    case QImage::Format_RGB32: return TGAIMAGE_LAYOUT_RGB8;
    default: return TGAIMAGE_LAYOUT_RGBA8;
    }
}

// The field must end in a zero byte, since the conversion reads up to it; blanks used as padding
// are trimmed away.
QString text(const char* field)
{
    return QString::fromLatin1(field).trimmed();
}

// The TGA 2.0 fields as the image's text, "Key: value" entries between
// blank lines (QImageIOHandler::Description), the keys other Qt image
// plugins use where one fits.
QString describe(const tgaimage_facts& facts)
{
    // No extension area gives an empty text, which read() splits into no entries at all.
    if (!facts.has_extension) return {};
    const tgaimage_extension& e = facts.extension;
    QStringList entries;
    // An empty value adds no entry, so a field the file leaves blank never shows up as a key
    // without text.
    auto add = [&](const char* key, const QString& value) {
        if (!value.isEmpty()) entries << QString::fromLatin1(key) + QStringLiteral(": ") + value;
    };
    add("Author", text(e.author));
    // Blank comment lines are dropped, so "a", "", "b" become "a\nb". Kept, the empty one would
    // put a blank line inside the entry, and read() would split the comment there.
    QStringList comments;
    for (const auto& line : e.comments)
        if (!text(line).isEmpty()) comments << text(line);
    add("Comment", comments.join(QLatin1Char('\n')));
    add("Software", text(e.software));
    // The number is the version times 100: 205 with the letter b gives "2.05b". A blank or
    // unprintable letter is left out, and 0 counts as no version.
    if (e.software_version != 0) {
        QString version =
            QString::asprintf("%u.%02u", e.software_version / 100, e.software_version % 100);
        if (e.version_letter > ' ' && e.version_letter < 127) version += QChar(e.version_letter);
        add("SoftwareVersion", version);
    }
    add("Job", text(e.job));
    if (e.job_hours != 0 || e.job_minutes != 0 || e.job_seconds != 0)
        add("JobTime",
            QString::asprintf("%u:%02u:%02u", e.job_hours, e.job_minutes, e.job_seconds));
    // A date of zeros or one outside the calendar is not valid, and then no CreationDate is added.
    const QDateTime when(QDate(e.year, e.month, e.day), QTime(e.hour, e.minute, e.second));
    if (when.isValid()) add("CreationDate", when.toString(Qt::ISODate));
    return entries.join(QStringLiteral("\n\n"));
}

// Copies text into a field of the extension area, cut to what it holds.
void setField(char* field, size_t size, const QString& value)
{
    // One byte is held back and the field zeroed first, so the text always ends in a zero byte.
    // Latin-1 has one byte per character, so the cut never splits one.
    const QByteArray bytes = value.toLatin1().left(qsizetype(size) - 1);
    std::memset(field, 0, size);
    std::memcpy(field, bytes.constData(), size_t(bytes.size()));
}

// R, G, B, A bytes to the native 0xAARRGGBB words of RGB32 and ARGB32,
// written as word operations so that the compiler vectorizes them.
void rgbaToArgb32(uint8_t* place, const uint8_t* row, uint32_t width)
{
    // On a little-endian machine the bytes 11 22 33 44 load as 0x44332211. The mask keeps alpha
    // and green, 0x44002200, red moves up to 0x00110000 and blue down to 0x33, together
    // 0x44112233. The memcpy calls allow rows at any alignment.
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t rgba;
        std::memcpy(&rgba, row + size_t(x) * 4, 4);
        uint32_t argb;
        if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)  // rgba is 0xAABBGGRR
            argb = (rgba & 0xFF00FF00u) | (rgba & 0xFFu) << 16 | (rgba >> 16 & 0xFFu);
        else  // 0xRRGGBBAA
            argb = rgba >> 8 | rgba << 24;
        std::memcpy(place + size_t(x) * 4, &argb, 4);
    }
}

// R, G, B bytes to the native 0xFFRRGGBB words of RGB32, four pixels (three
// words in, four out) at a time.
void rgbToRgb32(uint8_t* place, const uint8_t* row, uint32_t width)
{
    // Masks each argument to its low byte, so callers may pass a shifted word with other channels
    // still above the one they mean.
    auto word = [](uint32_t r, uint32_t g, uint32_t b) {
        return 0xFF000000u | (r & 0xFFu) << 16 | (g & 0xFFu) << 8 | (b & 0xFFu);
    };
    uint32_t x = 0;
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        // Twelve bytes are read only while four whole pixels remain, so nothing past the row is
        // touched. A row of 10 pixels takes two rounds here and leaves 2 to the loop below.
        for (; x + 4 <= width; x += 4) {
            uint32_t in[3], out[4];
            std::memcpy(in, row + size_t(x) * 3, 12);  // R0 G0 B0 R1 | G1 B1 R2 G2 | B2 R3 G3 B3
            out[0] = word(in[0], in[0] >> 8, in[0] >> 16);
            // Pixel 1 straddles two words: its red is the top byte of the first, its green and
            // blue the low bytes of the second.
            out[1] = word(in[0] >> 24, in[1], in[1] >> 8);
            out[2] = word(in[1] >> 16, in[1] >> 24, in[2]);
            out[3] = word(in[2] >> 8, in[2] >> 16, in[2] >> 24);
            std::memcpy(place + size_t(x) * 4, out, 16);
        }
    }
    // Finishes the 0 to 3 pixels left over, or does the whole row on a big-endian machine, where
    // the word shifts above would pick the wrong bytes.
    for (; x < width; ++x) {
        const uint8_t* p = row + size_t(x) * 3;
        const uint32_t rgb = word(p[0], p[1], p[2]);
        std::memcpy(place + size_t(x) * 4, &rgb, 4);
    }
}

// The writer's output callback, with the device as its user pointer. A short write counts as a
// failure, because the rest of the bytes would be missing from the file.
int writeToDevice(void* user, const void* bytes, size_t count)
{
    auto* device = static_cast<QIODevice*>(user);
    return device->write(static_cast<const char*>(bytes), qint64(count)) == qint64(count) ? 0 : 1;
}

}  // namespace

// The file is closed in the body, before the members go, so bytes_ is still there for a file
// opened from memory.
TgaHandler::~TgaHandler()
{
    tgaimage_close(file_);
}

bool TgaHandler::canRead(QIODevice* device)
{
    if (device == nullptr) return false;
    // Peeking leaves the position alone, so whichever handler is chosen still reads from the first
    // byte. Fewer than 18 bytes cannot hold a TGA header.
    const QByteArray head = device->peek(kHeaderPart);
    if (head.size() < 18) return false;
    tgaimage_file* file = nullptr;
    // Only the start of the file is given to the library, so missing pixel rows are not noticed
    // here; they come out in read().
    if (tgaimage_open_memory(head.constData(), size_t(head.size()), nullptr, &file, nullptr) !=
        TGAIMAGE_OK)
        return false;
    // The facts are reached through the open file, so the verdict is worked out before it is
    // closed.
    const tgaimage_facts* facts = tgaimage_get_facts(file);
    const bool readable = facts->decodable == TGAIMAGE_OK && facts->width > 0 && facts->height > 0;
    tgaimage_close(file);
    return readable;
}

// Judges the device's next bytes, not the file already opened: once file() has taken in a file,
// the device stands at its end and this gives false.
bool TgaHandler::canRead() const
{
    if (!canRead(device())) return false;
    const_cast<TgaHandler*>(this)->setFormat("tga");
    return true;
}

// The first outcome, good or bad, is kept: opened_ is set before the attempt, so a refused file is
// neither opened again nor warned about twice, however often option() and read() ask.
tgaimage_file* TgaHandler::file() const
{
    if (opened_) return file_;
    opened_ = true;
    QIODevice* device = this->device();
    if (device == nullptr) return nullptr;
    tgaimage_error error;
    tgaimage_status status = TGAIMAGE_ERR_OPEN;
    struct stat about;
    auto* qfile = qobject_cast<QFile*>(device);
    // Reading by descriptor starts at the file's first byte, so a device already moved on must
    // take the other branch. So must a QFile without a descriptor (handle -1) and a pipe, which
    // has no positions to read at.
    if (qfile != nullptr && qfile->pos() == 0 && qfile->handle() >= 0 &&
        fstat(qfile->handle(), &about) == 0 && S_ISREG(about.st_mode)) {
        // A file from its start: positioned reads on its descriptor, no copy.
        status = tgaimage_open_fd(qfile->handle(), nullptr, &file_, &error);
        // Positioned reads do not move the QFile, so it is moved to its end by hand, where
        // readAll() would have left it.
        if (status == TGAIMAGE_OK) qfile->seek(qfile->size());
    } else {
        bytes_ = device->readAll();
        status = tgaimage_open_memory(bytes_.constData(), size_t(bytes_.size()), nullptr, &file_,
                                      &error);
    }
    if (status != TGAIMAGE_OK) {
        qCWarning(lcTga, "%s: %s", qPrintable(nameOf(device)), error.message);
        file_ = nullptr;
    }
    return file_;
}

// Checks the facts, then the memory the picture needs, and only then decodes. The caller's image
// is assigned at the very end, so a failed read leaves it as it was.
bool TgaHandler::read(QImage* image)
{
    tgaimage_file* tga = file();
    if (tga == nullptr) return false;
    const tgaimage_facts& facts = *tgaimage_get_facts(tga);
    const QString name = nameOf(device());
    if (facts.decodable != TGAIMAGE_OK || facts.width == 0 || facts.height == 0) {
        qCWarning(lcTga, "%s: %s", qPrintable(name),
                  facts.decodable != TGAIMAGE_OK ? facts.problem : "the picture has no pixels");
        return false;
    }
    const QImage::Format format = formatOf(facts);
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.layout = layoutOf(format);
    tgaimage_row_format rows;
    if (tgaimage_get_row_format(tga, &options, &rows, nullptr) != TGAIMAGE_OK) return false;
    // QImageReader's allocation limit, before a byte is read; a file whose
    // size already shows rows missing is refused for that, below, instead.
    const int limitMegabytes = QImageReader::allocationLimit();
    // RGB32 and ARGB32 pixels are placed as native words.
    const tga_row_fix fix = options.layout == TGAIMAGE_LAYOUT_RGB8    ? rgbToRgb32
                            : options.layout == TGAIMAGE_LAYOUT_RGBA8 ? rgbaToArgb32
                                                                      : nullptr;
    // RGB8 rows have 3 bytes a pixel but the QImage needs 4, so the wider pixel counts toward the
    // limit: 100 x 10 pixels are 4000 bytes, not 3000. Zero means the rows stay as the library
    // makes them.
    const uint32_t placeChannels = fix != nullptr ? 4 : 0;
    const uint64_t bytes = tga_picture_bytes(&rows, placeChannels, 4);
    const bool cutShort = facts.rows_known && facts.rows_in_file < facts.height;
    // A byte count of 0 is refused like one over the limit, while a limit of 0 means none. The
    // limit is in MiB and widened to 64 bits before the shift: 256 becomes 268435456 bytes.
    if (!cutShort &&
        (bytes == 0 || (limitMegabytes > 0 && bytes > uint64_t(limitMegabytes) << 20))) {
        qCWarning(lcTga, "%s: %ux%u pixels need more memory than QImageReader::allocationLimit()",
                  qPrintable(name), facts.width, facts.height);
        return false;
    }
    tga_picture picture;
    tgaimage_error error;
    if (tga_picture_read(tga, &options, 4, fix, placeChannels, &picture, &error) != TGAIMAGE_OK) {
        qCWarning(lcTga, "%s: %s", qPrintable(name), error.message);
        return false;
    }
    // The QImage takes over the pixels without a copy and frees them with std::free when its last
    // sharer goes.
    QImage result(picture.pixels, int(rows.width), int(rows.rows), qsizetype(picture.stride),
                  format, std::free, picture.pixels);
    // A null QImage never took the pixels over and will not call its cleanup function, so they are
    // freed here.
    if (result.isNull()) {
        std::free(picture.pixels);
        return false;
    }
    // The table has all 256 entries whatever the file's color map holds, so each value an index
    // byte can have finds a color.
    if (format == QImage::Format_Indexed8) {
        QList<QRgb> colors(256);
        for (int i = 0; i < 256; ++i)
            colors[i] = qRgba(picture.palette[i][0], picture.palette[i][1], picture.palette[i][2],
                              picture.palette[i][3]);
        result.setColorTable(colors);
    }
    // Splits the description back into keys and values at the first ": ", so a value may hold one
    // itself: "Job: a: b" gives the key "Job" and the value "a: b".
    for (const QString& entry : describe(facts).split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        const qsizetype colon = entry.indexOf(QStringLiteral(": "));
        result.setText(entry.left(colon), entry.mid(colon + 2));
    }
    *image = result;
    return true;
}

// Picks the library layout nearest to the image, fills in the options and text fields, then
// streams the rows. Images that are neither Indexed8 nor Grayscale8 are converted to RGBA or RGB
// bytes first, by whether they have alpha.
bool TgaHandler::write(const QImage& image)
{
    QImage rows;
    tgaimage_write_options options;
    tgaimage_write_options_init(&options);
    QList<QRgb> colors;
    uint8_t palette[256][4] = {};
    // The count is checked because the palette array below has room for 256 colors.
    if (image.format() == QImage::Format_Indexed8 && image.colorCount() <= 256) {
        rows = image;
        options.layout = TGAIMAGE_LAYOUT_INDEXED8;
        colors = image.colorTable();
        for (qsizetype i = 0; i < colors.size(); ++i) {
            const QRgb c = colors[i];
            palette[i][0] = uint8_t(qRed(c));
            palette[i][1] = uint8_t(qGreen(c));
            palette[i][2] = uint8_t(qBlue(c));
            palette[i][3] = uint8_t(qAlpha(c));
        }
        options.palette = palette;
        options.palette_entries = uint32_t(colors.size());
    } else if (image.format() == QImage::Format_Grayscale8) {
        rows = image;
        options.layout = TGAIMAGE_LAYOUT_GRAY8;
    } else if (image.hasAlphaChannel()) {
        rows = image.convertToFormat(QImage::Format_RGBA8888);
        options.layout = TGAIMAGE_LAYOUT_RGBA8;
    } else {
        rows = image.convertToFormat(QImage::Format_RGB888);
        options.layout = TGAIMAGE_LAYOUT_RGB8;
    }
    // A null image or a failed conversion ends here too. TGA stores width and height in 16 bits
    // each, hence 65535.
    if (rows.isNull() || rows.width() > 65535 || rows.height() > 65535) {
        qCWarning(lcTga, "a TGA file holds at most 65535 x 65535 pixels, not %d x %d",
                  image.width(), image.height());
        return false;
    }
    options.width = uint32_t(rows.width());
    options.height = uint32_t(rows.height());
    bool depthOk = false;
    // An empty SubType gives 0, the choice left to the library. Text that is no number would also
    // parse as 0, so it is turned into -1 below to keep a wrong SubType from passing as none.
    options.depth = subType_.isEmpty() ? 0 : subType_.toInt(&depthOk);
    if (!subType_.isEmpty() && !depthOk) options.depth = -1;  // refused by the writer, in words
    options.run_length = compression_ > 0;
    // Bottom row first, as TGA files are stored: the writer streams.
    options.order = TGAIMAGE_ORDER_BOTTOM_FIRST;
    // Zeroed first, so a field for which the image has no text stays empty in the file.
    tgaimage_extension fields{};
    setField(fields.author, sizeof fields.author, image.text(QStringLiteral("Author")));
    const QStringList comments = image.text(QStringLiteral("Comment")).split(QLatin1Char('\n'));
    // The extension area has four comment lines: a fifth and later ones are dropped, and each is
    // cut to its field.
    for (int i = 0; i < 4 && i < comments.size(); ++i)
        setField(fields.comments[i], sizeof fields.comments[i], comments[i]);
    setField(fields.software, sizeof fields.software, image.text(QStringLiteral("Software")));
    setField(fields.job, sizeof fields.job, image.text(QStringLiteral("Job")));
    const QDateTime when =
        QDateTime::fromString(image.text(QStringLiteral("CreationDate")), Qt::ISODate);
    // Without a valid date the fields stay zero, which describe() takes as no date when the file
    // is read back.
    if (when.isValid()) {
        fields.year = uint16_t(when.date().year());
        fields.month = uint16_t(when.date().month());
        fields.day = uint16_t(when.date().day());
        fields.hour = uint16_t(when.time().hour());
        fields.minute = uint16_t(when.time().minute());
        fields.second = uint16_t(when.time().second());
    }
    // The options point at fields and palette, both locals of this function, so they outlive the
    // writer.
    options.extension = &fields;

    tgaimage_writer* writer = nullptr;
    tgaimage_error error;
    tgaimage_status status =
        tgaimage_writer_open_function(writeToDevice, device(), &options, &writer, &error);
    // The loop must run the way options.order says, or the picture lands upside down: 3 rows go
    // out as 2, 1, 0. The first failure ends the loop and skips the finish, so its message is the
    // one reported.
    for (int y = rows.height() - 1; status == TGAIMAGE_OK && y >= 0; --y)
        status = tgaimage_writer_put_rows(writer, rows.constScanLine(y), 1,
                                          size_t(rows.bytesPerLine()), &error);
    if (status == TGAIMAGE_OK) status = tgaimage_writer_finish(writer, nullptr, &error);
    // Closed after success and failure alike, so the writer is never leaked.
    tgaimage_writer_close(writer);
    if (status != TGAIMAGE_OK) {
        qCWarning(lcTga, "%s: %s", qPrintable(nameOf(device())), error.message);
        return false;
    }
    return true;
}

// Depth and compression are answered from the members, and an unsupported option returns before
// file(), so neither touches the device. A file that cannot be decoded gives an invalid QVariant.
QVariant TgaHandler::option(ImageOption option) const
{
    if (option == SupportedSubTypes)
        return QVariant::fromValue(QList<QByteArray>{"8", "16", "24", "32"});
    if (option == SubType) return subType_;
    if (option == CompressionRatio) return compression_;
    if (option != Size && option != ImageFormat && option != Description) return {};
    // From the facts: nothing is decoded.
    tgaimage_file* tga = file();
    if (tga == nullptr) return {};
    const tgaimage_facts& facts = *tgaimage_get_facts(tga);
    if (facts.decodable != TGAIMAGE_OK) return {};
    if (option == Size) return QSize(facts.width, facts.height);
    if (option == ImageFormat) return formatOf(facts);
    return describe(facts);
}

// Only stores the value for a later write(); a SubType that makes no sense is noticed there, not
// here.
void TgaHandler::setOption(ImageOption option, const QVariant& value)
{
    if (option == SubType) subType_ = value.toByteArray();
    if (option == CompressionRatio) compression_ = value.toInt();
}

// Must name the same options as option() answers, or Qt would not ask for them.
bool TgaHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat || option == Description || option == SubType ||
           option == SupportedSubTypes || option == CompressionRatio;
}

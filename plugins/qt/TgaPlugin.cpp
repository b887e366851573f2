// The plugin that Qt finds in its imageformats folder: "tga" files read and
// written by TgaHandler.
#include <QImageIOPlugin>

#include "TgaHandler.h"

// Qt first asks capabilities() by format name or by device, then has create() make the handler.
class TgaPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tgafilter.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override
    {
        if (format == "tga") return CanRead | CanWrite;
        // Another format's name gets nothing; with no name, the device's bytes decide about
        // reading.
        if (!format.isEmpty() || device == nullptr || !device->isOpen()) return {};
        Capabilities capabilities;
        if (device->isReadable() && TgaHandler::canRead(device)) capabilities |= CanRead;
        if (device->isWritable()) capabilities |= CanWrite;
        return capabilities;
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override
    {
        // The caller owns the handler; the device is only lent to it.
        auto* handler = new TgaHandler;
        handler->setDevice(device);
        handler->setFormat(format);
        return handler;
    }
};

#include "TgaPlugin.moc"

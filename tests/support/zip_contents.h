#pragma once

// A ZIP file as Python's zipfile reads it (tests/support/read_zip.py): the entries in archive
// order with their bytes, and whether every entry passed its CRC check.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

struct ZipContents {
    bool readable = false;    // zipfile opened it
    bool crcOk = false;       // testzip found no bad entry
    bool allDeflated = true;  // every entry stored with deflate and a UTF-8 name
    std::vector<std::pair<QString, QByteArray>> entries;

    QStringList names() const
    {
        QStringList out;
        for (const auto& e : entries)
            out.append(e.first);
        return out;
    }
    QByteArray bytes(const QString& name) const
    {
        for (const auto& e : entries)
            if (e.first == name)
                return e.second;
        return {};
    }

    static ZipContents read(const QString& path)
    {
        ZipContents out;
        QProcess python;
        python.start(QStringLiteral("python3"),
                     {QStringLiteral(HALVYRA_SOURCE_DIR "/tests/support/read_zip.py"), path});
        if (!python.waitForFinished(120000) || python.exitCode() != 0)
            return out;
        const QList<QByteArray> lines = python.readAllStandardOutput().split('\n');
        for (const QByteArray& line : lines) {
            if (line.isEmpty())
                continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.contains(QStringLiteral("bad"))) {
                out.readable = true;
                out.crcOk = o.value(QStringLiteral("bad")).isNull();
                continue;
            }
            out.allDeflated = out.allDeflated && o.value(QStringLiteral("compress_type")).toInt() == 8
                && (o.value(QStringLiteral("flag_bits")).toInt() & 0x800) != 0;
            out.entries.emplace_back(o.value(QStringLiteral("name")).toString(),
                                     QByteArray::fromBase64(o.value(QStringLiteral("base64")).toString().toLatin1()));
        }
        return out;
    }
};

#pragma once

// An export bundle of the earlier clinic system made in a test: the five records tables, a
// README.txt that declares their row counts, optional SOURCE_IDENTITY.json and MEDIA_MANIFEST.csv,
// and the media files under "documents". Written as a plain folder or as ZIP parts (the records
// part and one part of photographs).

#include "services/plain_export/zip_stream_writer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>
#include <ostream>

struct VaskeronBundleWriter {
    struct Table {
        QStringList header;
        QList<QStringList> rows;
    };
    QMap<QString, Table> tables;
    QMap<QString, QByteArray> media;  // path under "documents" -> bytes
    std::optional<QString> sourceIdentity;
    bool readme = true;
    bool manifest = false;
    QMap<QString, QString> manifestOwner;  // path -> patient_id, where it is not the path's own

    VaskeronBundleWriter()
    {
        tables[QStringLiteral("patients.csv")].header = {QStringLiteral("id"), QStringLiteral("patient_number"),
                                                         QStringLiteral("patient_name"), QStringLiteral("mobile_number")};
        tables[QStringLiteral("appointments.csv")].header = {QStringLiteral("id"), QStringLiteral("patient_id"),
                                                             QStringLiteral("appointment_date")};
        tables[QStringLiteral("bills.csv")].header = {QStringLiteral("id"), QStringLiteral("patientId")};
        tables[QStringLiteral("star_ratings.csv")].header = {QStringLiteral("patient_id"), QStringLiteral("rating")};
        tables[QStringLiteral("local_documents.csv")].header = {QStringLiteral("patient_id"), QStringLiteral("file_path"),
                                                                QStringLiteral("file_present")};
    }

    // Adds a row by column name; columns not in the header yet are added to it.
    void row(const QString& table, const QMap<QString, QString>& cells)
    {
        Table& t = tables[table];
        for (auto it = cells.begin(); it != cells.end(); ++it)
            if (!t.header.contains(it.key()))
                t.header.append(it.key());
        QStringList r;
        for (const QString& column : t.header)
            r.append(cells.value(column));
        t.rows.append(r);
    }

    static QByteArray csvCell(const QString& cell)
    {
        QString quoted = cell;
        quoted.replace(u'"', QStringLiteral("\"\""));
        return (u'"' + quoted + u'"').toUtf8();
    }
    QByteArray tableBytes(const Table& t) const
    {
        QByteArray out;
        const auto line = [&out](const QStringList& cells) {
            QList<QByteArray> parts;
            for (const QString& c : cells)
                parts.append(csvCell(c));
            out.append(parts.join(','));
            out.append("\r\n");
        };
        line(t.header);
        for (QStringList r : t.rows) {
            while (r.size() < t.header.size())
                r.append(QString());
            line(r);
        }
        return out;
    }
    QMap<QString, QByteArray> files() const
    {
        QMap<QString, QByteArray> out;
        QByteArray readmeText = "Vaskeron export\n";
        for (auto it = tables.begin(); it != tables.end(); ++it) {
            out.insert(it.key(), tableBytes(it.value()));
            readmeText.append(it.key().toUtf8() + " - " + QByteArray::number(it.value().rows.size()) + " rows\n");
        }
        if (manifest) {
            Table m;
            m.header = {QStringLiteral("bundle_path"), QStringLiteral("bytes"), QStringLiteral("patient_id")};
            for (auto it = media.begin(); it != media.end(); ++it)
                m.rows.append({it.key(), QString::number(it.value().size()),
                               manifestOwner.value(it.key(), it.key().section(u'/', 0, 0))});
            out.insert(QStringLiteral("MEDIA_MANIFEST.csv"), tableBytes(m));
            readmeText.append("MEDIA_MANIFEST.csv - " + QByteArray::number(m.rows.size()) + " rows\n");
        }
        if (readme)
            out.insert(QStringLiteral("README.txt"), readmeText);
        if (sourceIdentity)
            out.insert(QStringLiteral("SOURCE_IDENTITY.json"),
                       QByteArray("{\"format_version\":1,\"source_app\":\"Vaskeron\",\"database_identity\":\"")
                           + sourceIdentity->toUtf8() + "\"}");
        for (auto it = media.begin(); it != media.end(); ++it)
            out.insert(QStringLiteral("documents/") + it.key(), it.value());
        return out;
    }

    static void put(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(bytes);
    }

    void writeFolder(const QString& folder) const
    {
        const auto all = files();
        for (auto it = all.begin(); it != all.end(); ++it)
            put(folder + u'/' + it.key(), it.value());
    }

    // "records.zip" with the tables and declarations, "photos-1.zip" with the media.
    void writeZipParts(const QString& folder) const { writeZipParts(folder, {}); }
    // `extra`: more entries of the photo part (name -> bytes), written after the media.
    void writeZipParts(const QString& folder, const QMap<QString, QByteArray>& extra) const
    {
        QDir().mkpath(folder);
        const QDateTime when(QDate(2026, 12, 1), QTime(9, 0));
        ZipStreamWriter records(folder + QStringLiteral("/records.zip"));
        ZipStreamWriter photos(folder + QStringLiteral("/photos-1.zip"));
        const auto all = files();
        for (auto it = all.begin(); it != all.end(); ++it)
            (it.key().startsWith(QStringLiteral("documents/")) ? photos : records)
                .addData(it.key(), it.value(), when, ZipStreamWriter::kMediaLevel);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            photos.addData(it.key(), it.value(), when, ZipStreamWriter::kMediaLevel);
        records.finish();
        photos.finish();
    }
};

// Sentences compared as one text, so that a failure prints them readably.
inline std::string joined(const QStringList& list) { return list.join(QStringLiteral("\n")).toStdString(); }

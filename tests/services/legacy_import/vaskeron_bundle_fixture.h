#pragma once

// Export bundles of the earlier clinic system, made on disk for the import's tests: loose files,
// ZIP parts written by the plain export's ZIP writer, and the ways a bundle arrives damaged.

#include "services/plain_export/zip_stream_writer.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace vaskeron_fixture {

using Files = std::vector<std::pair<QString, QByteArray>>;

inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeFiles(const QString& folder, const Files& files)
{
    for (const auto& [name, bytes] : files)
        writeFile(QDir(folder).filePath(name), bytes);
}

// A ZIP part, its entries deflated at `level`.
inline void writeZip(const QString& path, const Files& files, int level = 6)
{
    ZipStreamWriter zip(path);
    const QDateTime when(QDate(2025, 6, 1), QTime(10, 0), QTimeZone::utc());
    for (const auto& [name, bytes] : files)
        zip.addData(name, bytes, when, level);
    zip.finish();
}

// Changes the CRC-32 that the archive's central directory records for `name`: the entry's bytes then
// no longer match it, as after a transfer that damaged them.
inline void damageRecordedCrc(const QString& path, const QString& name)
{
    QByteArray bytes = readFile(path);
    const QByteArray central = QByteArrayLiteral("PK\x01\x02");
    for (qsizetype at = bytes.indexOf(central); at >= 0; at = bytes.indexOf(central, at + 4)) {
        if (bytes.mid(at + 46, name.toUtf8().size()) == name.toUtf8()) {
            bytes[at + 16] = char(bytes[at + 16] ^ 0x01);
            writeFile(path, bytes);
            return;
        }
    }
    FAIL() << "no entry " << name.toStdString();
}

// Flips a byte inside the stored (compressed) bytes of the entry `name`.
inline void damageEntryData(const QString& path, const QString& name)
{
    QByteArray bytes = readFile(path);
    const QByteArray local = QByteArrayLiteral("PK\x03\x04");
    const QByteArray raw = name.toUtf8();
    for (qsizetype at = bytes.indexOf(local); at >= 0; at = bytes.indexOf(local, at + 4)) {
        if (bytes.mid(at + 30, raw.size()) != raw)
            continue;
        const auto u16 = [&](qsizetype i) { return int(uchar(bytes[i])) | (int(uchar(bytes[i + 1])) << 8); };
        const qsizetype data = at + 30 + u16(at + 26) + u16(at + 28);
        bytes[data + 3] = char(bytes[data + 3] ^ 0x5A);
        writeFile(path, bytes);
        return;
    }
    FAIL() << "no entry " << name.toStdString();
}

inline QStringList listTree(const QString& folder)
{
    QStringList out;
    const QDir root(folder);
    std::function<void(const QString&)> walk = [&](const QString& dir) {
        for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                             QDir::Name)) {
            if (info.isDir())
                walk(info.filePath());
            else
                out.append(root.relativeFilePath(info.filePath()));
        }
    };
    walk(folder);
    out.sort();
    return out;
}

// The smallest records tables that pass the bundle check, with a README.txt that declares them.
inline Files recordsTables(int patients = 1)
{
    QByteArray p = QByteArrayLiteral("id,patient_number,patient_name,mobile_number\n");
    for (int i = 1; i <= patients; ++i)
        p += QByteArray::number(i) + ",P" + QByteArray::number(i) + ",Patient " + QByteArray::number(i) + ",98765432"
             + QByteArray::number(10 + i) + "\n";
    Files files{
        {QStringLiteral("patients.csv"), p},
        {QStringLiteral("appointments.csv"), QByteArrayLiteral("id,patient_id,appointment_date\n")},
        {QStringLiteral("bills.csv"), QByteArrayLiteral("id,patientId\n")},
        {QStringLiteral("star_ratings.csv"), QByteArrayLiteral("patient_id,rating\n")},
        {QStringLiteral("local_documents.csv"), QByteArrayLiteral("patient_id,file_path,file_present\n")},
    };
    files.emplace_back(QStringLiteral("README.txt"),
                       QByteArrayLiteral("Vaskeron export\n\npatients.csv — ") + QByteArray::number(patients)
                           + " rows\nappointments.csv - 0 rows\nbills.csv - 0 rows\nstar_ratings.csv - 0 rows\n"
                             "local_documents.csv - 0 rows\n");
    return files;
}

}  // namespace vaskeron_fixture

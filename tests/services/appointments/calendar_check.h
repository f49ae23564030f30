/*
 * Compares exported calendar text with a stored file, and reads it back through a separate
 * iCalendar parser, so that a test can check both the exact bytes and their meaning.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace calendarcheck {

// The text against its golden file under golden/ (rewritten when HALVYRA_UPDATE_REFERENCES=1).
inline void expectGolden(const QString& text, const QString& name)
{
    const QString path = QStringLiteral(HALVYRA_SOURCE_DIR "/tests/services/appointments/golden/") + name;
    // After rewriting, the comparison below still runs. The inner scope matters: leaving it closes
    // the file, so the new bytes are on disk before it is opened again for reading.
    if (qgetenv("HALVYRA_UPDATE_REFERENCES") == "1") {
        QFile update(path);
        ASSERT_TRUE(update.open(QIODevice::WriteOnly));
        update.write(text.toUtf8());
    }
    QFile golden(path);
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_EQ(text.toUtf8(), golden.readAll());
}

// The events as Debian's python3-icalendar reads the calendar back: one JSON line each.
inline QStringList parsedByDebian(const QString& text)
{
    QTemporaryDir dir;
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a list cannot do.
    EXPECT_TRUE(dir.isValid());
    QFile out(dir.filePath(QStringLiteral("calendar.ics")));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text.toUtf8());
    // Closing flushes the text, so the script does not read a partly written file.
    out.close();
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(HALVYRA_SOURCE_DIR "/tests/services/appointments/interop/read_calendar.py"),
                  out.fileName()});
    EXPECT_TRUE(python.waitForFinished(-1));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // Skipping empty parts drops the piece after the last line break, so the list's size equals
    // the number of events.
    return QString::fromUtf8(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

}  // namespace calendarcheck

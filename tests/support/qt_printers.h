#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <ostream>

// Readable failure messages for Qt's text types in GoogleTest (found by argument-dependent
// lookup; without these a QString prints as a dump of its UTF-16 code units).
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << "bytes \"" << b.toStdString() << '"'; }

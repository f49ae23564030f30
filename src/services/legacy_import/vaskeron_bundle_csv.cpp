#include "services/legacy_import/vaskeron_bundle_csv.h"

#include "runtime/state_error.h"

namespace {
[[noreturn]] void notBuilt() { throw StateError(QStringLiteral("not_built")); }
}

QString VaskeronBundleCsv::decode(const QString&) { notBuilt(); }
QList<QStringList> VaskeronBundleCsv::parseCsv(const QString&) { notBuilt(); }
QList<QStringList> VaskeronBundleCsv::parseNamed(const QString&) { notBuilt(); }
QString VaskeronBundleCsv::nameOf(const QString&) { notBuilt(); }
QList<VaskeronNamedRow> VaskeronBundleCsv::readCsv(const QString&) const { notBuilt(); }
qint64 VaskeronBundleCsv::countRows(const QList<QStringList>&) { notBuilt(); }
QString VaskeronBundleCsv::plainText(const QString&) { notBuilt(); }
std::optional<QString> VaskeronBundleCsv::isoOrNull(const QString&) { notBuilt(); }
std::optional<QDateTime> VaskeronBundleCsv::parseDate(const QString&) { notBuilt(); }
QString VaskeronBundleCsv::incompleteSentence(const QString&, qint64, qint64, bool) { notBuilt(); }

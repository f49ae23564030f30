/*
 * Maps import phases to their names and back through one table.
 */
#include "services/csv_import/csv_import_phase.h"

#include "runtime/enum_names.h"

namespace {
// Names stand in the enumerators' order; a new phase needs an entry here and a larger count.
constexpr EnumNames<CsvImportPhase, 10> kNames({u"selecting", u"analyzing", u"awaitingMapping", u"staging",
                                                u"preview", u"readyToCommit", u"finalizing", u"complete",
                                                u"cancelled", u"failed"});
}

QString CsvImportPhaseNames::name(CsvImportPhase phase) { return kNames.name(phase); }

std::optional<CsvImportPhase> CsvImportPhaseNames::fromName(const QString& name) { return kNames.fromName(name); }

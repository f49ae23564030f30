/*
 * Each inspection method here throws StateError "not_built" through one shared helper, whatever
 * its arguments, so callers get an exception and no result.
 */
#include "services/legacy_import/vaskeron_bundle_inspection.h"

#include "runtime/state_error.h"

namespace {
// The noreturn mark matters: it tells the compiler that the value-returning methods below do not
// run off their end, though they have no return statement.
[[noreturn]] void notBuilt() { throw StateError(QStringLiteral("not_built")); }
}

VaskeronBundleInspectionResult VaskeronBundleInspection::inspectBundle(const QString&) { notBuilt(); }
VaskeronBundleReconciliationResult VaskeronBundleInspection::reconcileBundle(const VaskeronBundleReconciliationInput&) { notBuilt(); }
std::optional<QString> VaskeronBundleInspection::readSourceIdentity(const QString&) { notBuilt(); }
VaskeronDeclaredRows VaskeronBundleInspection::loadDeclaredRows(const QString&) { notBuilt(); }
QStringList VaskeronBundleInspection::reconcileDeclaredRows(const QString&, bool, const VaskeronDeclaredRows&) { notBuilt(); }
void VaskeronBundleInspection::validateRequiredHeaders(const QString&) { notBuilt(); }
void VaskeronBundleInspection::validateMediaOwnership(const QString&, const VaskeronDeclaredRows&) { notBuilt(); }
QHash<QString, qint64> VaskeronBundleInspection::manifestByteCounts(const QString&, const VaskeronDeclaredRows&) { notBuilt(); }
QStringList VaskeronBundleInspection::requiredHeaders(const QString&) { notBuilt(); }

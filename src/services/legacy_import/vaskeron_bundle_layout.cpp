#include "services/legacy_import/vaskeron_bundle_layout.h"

#include "runtime/state_error.h"

namespace {
[[noreturn]] void notBuilt() { throw StateError(QStringLiteral("not_built")); }
}

const QString VaskeronBundleLayout::kUnpacked = QStringLiteral("_unpacked");
const QString VaskeronBundleLayout::kInProgress = QStringLiteral("_unpacked_in_progress");
const QString VaskeronBundleLayout::kMarker = QStringLiteral("_EXTRACTION_COMPLETE");
const QString VaskeronBundleLayout::kDocumentsFolder = QStringLiteral("documents");

const QStringList& VaskeronBundleLayout::recordsTables() { notBuilt(); }
QString VaskeronBundleLayout::bundlePathKey(QStringView) { notBuilt(); }
QStringList VaskeronBundleLayout::zipParts(const QString&) { notBuilt(); }
QString VaskeronBundleLayout::expandParts(const QString& chosenFolder) { return expandParts(chosenFolder, Limits()); }
QString VaskeronBundleLayout::expandParts(const QString&, const Limits&) { notBuilt(); }
void VaskeronBundleLayout::removeUnpacked(const QString&, bool) {}

#!/usr/bin/env bash
# The 100,000-row spreadsheet export imported end to end through the import screens (QTest
# drives the page and the commit dialog; counts, search and events are checked after). ctest
# runs the same test on 3,000 rows; this runs the full size by hand and prints the times.
# Usage: bench/csv_import_ui_100k.sh [build dir] [rows]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROWS="${2:-100000}"
cmake --build "$BUILD" --target test_screens_csv_import -j4
cd "$BUILD"
HALVYRA_CSV_UI_ROWS="$ROWS" QT_QPA_PLATFORM=offscreen TZ=Asia/Kolkata "$ROOT/scripts/with-session" \
  tests/test_screens_csv_import --gtest_filter='*ASpreadsheetExportImportsWholeThroughTheScreens*'

#pragma once

#include <QString>
#include <optional>

// What a catalogue import did: the medicines written (every object with a name counts, also
// one whose name comes again later in the file) and, when it stopped, why. After a failure
// `imported` is what the chunks committed before it hold, which stay in the catalogue.
struct DrugCatalogueImportReport {
    int imported = 0;
    std::optional<QString> failure;

    bool ok() const { return !failure.has_value(); }
};

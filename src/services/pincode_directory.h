#pragma once

#include "runtime/single_flight_task.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <future>
#include <optional>

class LocalDbService;

// The place of a PIN as the registration form fills it in.
struct PincodePlace {
    QString locality;
    QString district;
    bool operator==(const PincodePlace& other) const = default;
};

// Which place a six-digit Indian postal code belongs to. The all-India list ships
// with the program; on first use on a database it is copied into the table
// pincode_directory (one transaction), after which a lookup is one primary-key read.
class PincodeDirectory {
public:
    static const QString kVersionSetting;  // "pincode_directory_version"
    static const QString kAssetPath;       // the list as a resource of the program

    struct Row {
        QString pin;
        QString locality;
        QString district;
        QString state;
        bool operator==(const Row& other) const = default;
    };

    // `assetReader` gives the list's text (tests give their own); by default the
    // shipped list.
    explicit PincodeDirectory(LocalDbService* db, std::function<QByteArray()> assetReader = {});
    ~PincodeDirectory();

    // The place of the PIN, or nullopt (bad input, no database, no table yet, any
    // failure). Starts the load of the list without waiting for it.
    std::optional<PincodePlace> lookup(QStringView pin);
    // Makes sure the list is in the table; one load at a time, shared by callers.
    std::shared_future<void> ensureLoaded();
    // The load itself, run inline.
    void _ensureLoaded();

    // The list's text to rows (later lines win for a repeated PIN, in first-seen order).
    static QList<Row> parseDirectoryCsv(QStringView text);
    static bool isPin(QStringView pin);
    static QByteArray readShippedList();

private:
    LocalDbService* _db;
    std::function<QByteArray()> _assetReader;
    SingleFlightTask _load;
};

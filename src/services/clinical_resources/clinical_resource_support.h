#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// One row of a clinical resource codec's configuration: a module's schema, the schema
// versions and event kinds that it understands, and the value bounds of its envelopes. The
// sets are held sorted and without repeats (a value type: a codec's copy never changes under
// it). Validation is the codec's, at every decode.
class ClinicalResourceSupport {
public:
    ClinicalResourceSupport(QString moduleId, QString schemaName, QList<std::int64_t> versions, QStringList eventKinds,
                            int maxCollectionItems, QStringList longStringFields = {});

    const QString& moduleId() const { return _moduleId; }
    const QString& schemaName() const { return _schemaName; }
    const QList<std::int64_t>& versions() const { return _versions; }          // ascending
    const QStringList& eventKinds() const { return _eventKinds; }              // by code unit
    int maxCollectionItems() const { return _maxCollectionItems; }
    const QStringList& longStringFields() const { return _longStringFields; }  // by code unit

    bool acceptsVersion(std::int64_t version) const { return _versions.contains(version); }
    bool acceptsEventKind(const QString& kind) const { return _eventKinds.contains(kind); }
    bool isLongStringField(const QString& field) const { return _longStringFields.contains(field); }

    bool operator==(const ClinicalResourceSupport&) const = default;

    // The 35 rows of the dental modules, in their fixed order.
    static const QList<ClinicalResourceSupport>& dentalSupportTable();
    // The row of module and schema in the dental table (version 1 rows by schema); throws
    // ArgumentError "schemaName" for a schema it does not hold.
    static const ClinicalResourceSupport& dentalRow(const QString& schemaName);

private:
    QString _moduleId;
    QString _schemaName;
    QList<std::int64_t> _versions;
    QStringList _eventKinds;
    int _maxCollectionItems;
    QStringList _longStringFields;
};

#pragma once

#include <QHashFunctions>
#include <QString>
#include <cstdint>
#include <optional>

// One procedure of the clinic's dental procedure catalogue. Built only valid: a broken rule
// raises a FormatError whose message is a "dental_procedure_" code, checked in the order id,
// name, category, code, fee, duration, surface rule.
class DentalProcedureDefinition {
public:
    static constexpr std::int64_t MaxFeePaise = 9'007'199'254'740'991LL;
    static constexpr int MaxDurationMinutes = 1'440;

    DentalProcedureDefinition(QString id, std::optional<QString> code, QString name, QString category, bool active,
                              std::optional<std::int64_t> defaultFeePaise,
                              std::optional<int> defaultDurationMinutes, bool appliesToTooth, bool appliesToSurface);

    const QString& id() const { return _id; }
    const std::optional<QString>& code() const { return _code; }
    const QString& name() const { return _name; }
    const QString& category() const { return _category; }
    bool active() const { return _active; }
    std::optional<std::int64_t> defaultFeePaise() const { return _fee; }
    std::optional<int> defaultDurationMinutes() const { return _duration; }
    bool appliesToTooth() const { return _tooth; }
    bool appliesToSurface() const { return _surface; }

    bool operator==(const DentalProcedureDefinition&) const = default;

    // ^[a-z0-9][a-z0-9._-]{0,63}$.
    static bool isId(const QString& id);

private:
    QString _id;
    std::optional<QString> _code;
    QString _name;
    QString _category;
    bool _active;
    std::optional<std::int64_t> _fee;
    std::optional<int> _duration;
    bool _tooth;
    bool _surface;
};

size_t qHash(const DentalProcedureDefinition& d, size_t seed = 0) noexcept;

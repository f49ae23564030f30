#pragma once

#include <QString>
#include <QStringView>
#include <array>
#include <cstddef>
#include <optional>

// The texts of an enumeration whose values run 0, 1, ... N-1 in declaration
// order: one name per value, in that order, written as u"" literals. Wire names,
// stored names and display names are each such a table; a table lives as a
// constant beside the enumeration's own functions. The names are static text, so
// name() hands them out without copying them (as QStringLiteral would).
template <typename E, std::size_t N>
class EnumNames {
    static_assert(N > 0);

public:
    constexpr explicit EnumNames(const std::array<QStringView, N>& names) : _names(names) {}

    // The value's name. A value outside the enumeration (only a cast can make one)
    // reads as the last value's name rather than past the table.
    QString name(E value) const
    {
        const auto i = static_cast<std::size_t>(value);
        const QStringView text = _names[i < N ? i : N - 1];
        return QString::fromRawData(reinterpret_cast<const QChar*>(text.utf16()), text.size());
    }

    // The value whose name equals the text exactly: code unit by code unit, case
    // and white space included. nullopt for anything else.
    std::optional<E> fromName(QStringView text) const
    {
        for (std::size_t i = 0; i < N; ++i) {
            if (text == _names[i])
                return static_cast<E>(i);
        }
        return std::nullopt;
    }

private:
    std::array<QStringView, N> _names;
};

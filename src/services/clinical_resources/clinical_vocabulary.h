#pragma once

#include "runtime/enum_names.h"

#include <QString>
#include <optional>

// The closed vocabularies shared by the clinical resource lifecycle, the dental readers and
// the media and export code. Each enumeration specialises ClinicalVocabulary with its own
// name and its value names in declaration order. A value is stored and sent by its name; its
// diagnostic text (logs and error details only) is "<Enumeration>.<value>".
template <typename E>
struct ClinicalVocabulary;

template <typename E>
QString clinicalValueName(E value)
{
    return ClinicalVocabulary<E>::names.name(value);
}

template <typename E>
QString clinicalValueText(E value)
{
    return QString::fromUtf16(ClinicalVocabulary<E>::type) + u'.' + clinicalValueName(value);
}

template <typename E>
std::optional<E> clinicalValueFromName(QStringView name)
{
    return ClinicalVocabulary<E>::names.fromName(name);
}

#define HALVYRA_CLINICAL_VOCABULARY(E, N, ...)                                    \
    template <>                                                                  \
    struct ClinicalVocabulary<E> {                                               \
        static constexpr const char16_t* type = u## #E;                          \
        static constexpr EnumNames<E, N> names{std::array<QStringView, N>{__VA_ARGS__}}; \
    }

#pragma once

#include <QString>
#include <QStringView>
#include <optional>

// The relative media path of a dental provider's signature image:
// "<storage binding>/provider-signatures/p-<hex of the ASCII provider id>/<sha256>.<png|jpg>".
// The storage binding is a digest of the clinic's media storage key, so the path
// names neither the clinic nor the provider in the clear, and the last segment ties
// it to one exact image. Nothing here throws.
class ProviderSignaturePath {
public:
    static constexpr qsizetype kMaximumLength = 300;

    static std::optional<ProviderSignaturePath> tryParse(QStringView relativePath);
    static bool isManagedCandidate(QStringView relativePath);
    static std::optional<QString> _storageBinding(QStringView storageKey);
    // The path for a provider, storage key, image hash and type ("png" or "jpg"), or
    // nullopt when any part is outside the grammar.
    static std::optional<QString> build(QStringView providerId, QStringView storageKey, QStringView contentHash,
                                        QStringView extension);

    bool matchesOwner(QStringView providerId, QStringView storageKey) const;

    const QString& storageBinding() const { return _binding; }
    const QString& providerId() const { return _providerId; }
    const QString& contentHash() const { return _contentHash; }

private:
    ProviderSignaturePath(QString binding, QString providerId, QString contentHash)
        : _binding(std::move(binding)), _providerId(std::move(providerId)), _contentHash(std::move(contentHash))
    {
    }

    QString _binding;
    QString _providerId;
    QString _contentHash;
};

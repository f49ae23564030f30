#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The small canonical record that tells which stored media file an encrypted media
// object on Drive belongs to: the media object's id (a lower-case version-4 UUID),
// the file's path relative to the clinical data root, the lower-case hex SHA-256
// of its content and its size (1..15,728,640 bytes). Its bytes are the canonical
// JSON {"byte_length","content_hash","object_id","relative_path","v":1}, at most
// 8,192 bytes; the Drive service seals them as a mediaDescriptor object.
struct DriveMediaDescriptor {
    static constexpr qsizetype kMaximumBytes = 8'192;
    static constexpr qint64 kMaximumByteLength = 15'728'640;

    QString objectId;
    QString relativePath;
    QString contentHash;
    qint64 byteLength = 0;

    bool operator==(const DriveMediaDescriptor& other) const = default;
};

// DriveObjectRejected for a descriptor that breaks any rule.
QByteArray encodeDriveMediaDescriptor(const DriveMediaDescriptor& descriptor);
// DriveObjectRejected for anything but the canonical bytes of a valid descriptor.
DriveMediaDescriptor decodeDriveMediaDescriptor(QByteArrayView bytes);

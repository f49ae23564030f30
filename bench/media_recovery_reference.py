#!/usr/bin/env python3
"""The reference for media_recovery_bench: restore every media object of a folder of drive-v4
objects the way a bare script would, with `cryptography`: read the object, check its clear
header (v 4, clinic, epoch, kind "media", object id), derive the object key with
HKDF-SHA-256(epoch key, salt, "Halvyra/Drive/v4/media"), open the AES-256-GCM box with the
canonical header as associated data, and write the plaintext to its own file with fsync.

Usage: media_recovery_reference.py <object folder> <output folder> <epoch key hex> <clinic id> <epoch>
Prints "python_restore_ms <ms> files <n> bytes <total>" (the interpreter's start and imports excluded).
"""
import base64
import json
import os
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HEADER = ("clinic_id", "epoch", "kind", "nonce", "object_id", "salt", "v")


def b64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def open_object(sealed, key, clinic, epoch, object_id):
    o = json.loads(sealed)
    if (len(o) != 9 or o.get("v") != 4 or o.get("clinic_id") != clinic or o.get("epoch") != epoch
            or o.get("kind") != "media" or o.get("object_id") != object_id):
        raise ValueError("rejected " + object_id)
    salt, nonce, tag = b64(o["salt"]), b64(o["nonce"]), b64(o["tag"])
    if len(salt) != 32 or len(nonce) != 12 or len(tag) != 16:
        raise ValueError("rejected " + object_id)
    aad = json.dumps({k: o[k] for k in HEADER}, sort_keys=True, separators=(",", ":")).encode()
    object_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"Halvyra/Drive/v4/media").derive(key)
    return AESGCM(object_key).decrypt(nonce, b64(o["data"]) + tag, aad)


def main():
    folder, out, key_hex, clinic, epoch = sys.argv[1:6]
    key = bytes.fromhex(key_hex)
    epoch = int(epoch)
    os.makedirs(out, exist_ok=True)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".json") and not n.startswith("object-"))
    total = 0
    start = time.perf_counter()
    for name in names:
        object_id = name[:-5]
        with open(os.path.join(folder, name), "rb") as f:
            sealed = f.read()
        plain = open_object(sealed, key, clinic, epoch, object_id)
        fd = os.open(os.path.join(out, object_id), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            view = memoryview(plain)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        total += len(plain)
    ms = (time.perf_counter() - start) * 1000.0
    print("python_restore_ms %.1f files %d bytes %d" % (ms, len(names), total))


if __name__ == "__main__":
    main()

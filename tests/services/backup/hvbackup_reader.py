#!/usr/bin/env python3
"""An independent reader of full backup archives (".hvbackup"), written from the file format
alone, for the tests: it opens an archive with a passphrase and a clinic fingerprint, checks
every envelope, record path, file digest and the chain, and prints "ok <files> <bytes>".
Usage: hvbackup_reader.py ARCHIVE FINGERPRINT_HEX PASSPHRASE_FILE"""
import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def argon2id(passphrase, salt):
    """Argon2id v1.3, 64 MiB, t=3, p=4, 32 bytes: Debian's python3-argon2 where installed, else
    the Argon2id of python3-cryptography (version 44 and later)."""
    try:
        from argon2.low_level import Type, hash_secret_raw
        return hash_secret_raw(passphrase, salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                               type=Type.ID, version=19)
    except ImportError:
        from cryptography.hazmat.primitives.kdf.argon2 import Argon2id
        return Argon2id(salt=salt, length=32, iterations=3, lanes=4, memory_cost=65536).derive(passphrase)


def b64u(text):
    import base64
    if "=" in text:
        raise ValueError("padded base64url")
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if base64.urlsafe_b64encode(raw).decode().rstrip("=") != text:
        raise ValueError("non-canonical base64url")
    return raw


def canonical(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def lp(data):
    return struct.pack(">I", len(data)) + data


def frames(data):
    at = 0
    while at < len(data):
        if at + 4 > len(data):
            raise ValueError("truncated length")
        (n,) = struct.unpack(">I", data[at:at + 4])
        if n == 0 or n > 524288:
            raise ValueError("frame size")
        if at + 4 + n > len(data):
            raise ValueError("truncated frame")
        yield data[at + 4:at + 4 + n]
        at += 4 + n


def main():
    archive = open(sys.argv[1], "rb").read()
    fingerprint = sys.argv[2]
    passphrase = open(sys.argv[3], "rb").read()
    it = frames(archive)
    header = next(it)
    assert len(header) == 140 and header[:8] == b"HVBFUL02", "header"
    pkg = header[8:]
    assert pkg[:8] == b"HVBKEY01", "key package magic"
    assert pkg[8:40] == bytes.fromhex(fingerprint), "another clinic"
    artifact = pkg[40:56].hex()
    wrap = argon2id(passphrase, pkg[56:72])
    payload_key = AESGCM(wrap).decrypt(pkg[72:84], pkg[84:132], pkg[:84])

    chain = hashlib.sha256()
    ordinal = 0
    files = 0
    total = 0
    open_file = None
    completed = False
    for frame in it:
        assert not completed, "trailing record"
        env = json.loads(frame.decode("utf-8"))
        assert canonical(env) == frame, "not canonical"
        assert sorted(env) == ["algorithm", "ciphertext", "nonce", "plaintext_length", "plaintext_sha256", "salt",
                               "tag", "version"], "members"
        assert env["algorithm"] == "AES-256-GCM" and env["version"] == 1
        path = "v2/%s/records/%d" % (artifact, ordinal)
        aad = canonical({"clinic_fingerprint": fingerprint, "container": "hvbackup", "kind": "backup_v2_record",
                         "path": path, "plaintext_length": env["plaintext_length"],
                         "plaintext_sha256": env["plaintext_sha256"], "version": 1})
        salt = b64u(env["salt"])
        info = lp(b"Halvyra/hvbackup/v1/payload-key") + lp(fingerprint.encode()) + lp(path.encode()) + \
            lp(b"backup_v2_record")
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(payload_key)
        plain = AESGCM(key).decrypt(b64u(env["nonce"]), b64u(env["ciphertext"]) + b64u(env["tag"]), aad)
        assert len(plain) == env["plaintext_length"]
        assert hashlib.sha256(plain).hexdigest() == env["plaintext_sha256"]
        kind, payload = plain[0], plain[1:]
        if kind == 4:
            assert payload == struct.pack(">Q", ordinal) + chain.digest(), "completion"
            completed = True
        else:
            chain.update(bytes([kind]) + struct.pack(">I", len(payload)) + payload)
            if kind == 1:
                assert open_file is None
                assert payload[0] == (1 if files == 0 else 2), "database first"
                open_file = [hashlib.sha256(), 0, 0]
            elif kind == 2:
                open_file[0].update(payload)
                open_file[1] += 1
                open_file[2] += len(payload)
                total += len(payload)
            elif kind == 3:
                records, size = struct.unpack(">QQ", payload[:16])
                assert (records, size) == (open_file[1], open_file[2]), "file counts"
                assert hmac.compare_digest(payload[16:], open_file[0].digest()), "file digest"
                open_file = None
                files += 1
            else:
                raise ValueError("record type")
        ordinal += 1
    assert completed and open_file is None and files >= 1, "incomplete"
    print("ok %d %d" % (files, total))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Opens sealed formats written by Halvyra with Debian's python3-cryptography only,
reading the bytes as the formats define them (an independent reader, used by the
security tests), and seals one Drive object and one backup record the other way.

Usage: open_sealed_formats.py <directory with manifest.json>
Exit status 0 when every check passes; the first failure is printed and exits 1.
"""

import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

DRIVE_MEMBERS = ["clinic_id", "data", "epoch", "kind", "nonce", "object_id", "salt", "tag", "v"]
COMMITMENT_LABEL = b"Halvyra/v2/epoch-key-commitment"


class Failure(Exception):
    pass


def require(condition, what):
    if not condition:
        raise Failure(what)


def b64url_decode(text):
    require(isinstance(text, str) and "=" not in text, "unpadded base64url text")
    import base64
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    require(base64.urlsafe_b64encode(raw).decode().rstrip("=") == text, "canonical base64url")
    return raw


def b64url_encode(raw):
    import base64
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def canonical(value):
    # Members sorted, no white space, UTF-8; the documents here have ASCII keys only, for
    # which code-point order and UTF-16 code-unit order agree.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def commitment(key):
    return hashlib.sha256(COMMITMENT_LABEL + key).digest()


def open_drive_object(sealed, key, clinic_id, epoch, kind, object_id):
    document = json.loads(sealed.decode("utf-8"))
    require(canonical(document) == sealed, "drive object is canonical JSON")
    require(sorted(document) == DRIVE_MEMBERS, "drive object has exactly the nine members")
    require(document["v"] == 4 and document["clinic_id"] == clinic_id and document["epoch"] == epoch,
            "drive object names the clinic and epoch")
    require(document["kind"] == kind and document["object_id"] == object_id, "drive object kind and id")
    salt = b64url_decode(document["salt"])
    nonce = b64url_decode(document["nonce"])
    tag = b64url_decode(document["tag"])
    require(len(salt) == 32 and len(nonce) == 12 and len(tag) == 16, "salt, nonce and tag lengths")
    header = {k: v for k, v in document.items() if k not in ("data", "tag")}
    object_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
                      info=b"Halvyra/Drive/v4/" + kind.encode()).derive(key)
    return AESGCM(object_key).decrypt(nonce, b64url_decode(document["data"]) + tag, canonical(header))


def seal_drive_object(plaintext, key, clinic_id, epoch, kind, object_id):
    salt = os.urandom(32)
    nonce = os.urandom(12)
    header = {"v": 4, "clinic_id": clinic_id, "epoch": epoch, "kind": kind, "object_id": object_id,
              "salt": b64url_encode(salt), "nonce": b64url_encode(nonce)}
    object_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
                      info=b"Halvyra/Drive/v4/" + kind.encode()).derive(key)
    sealed = AESGCM(object_key).encrypt(nonce, plaintext, canonical(header))
    header["data"] = b64url_encode(sealed[:-16])
    header["tag"] = b64url_encode(sealed[-16:])
    return canonical(header)


def main(directory):
    with open(os.path.join(directory, "manifest.json"), "rb") as f:
        manifest = json.load(f)

    def read(name):
        with open(os.path.join(directory, name), "rb") as f:
            return f.read()

    # Drive object.
    d = manifest["drive_object"]
    key = bytes.fromhex(d["epoch_key"])
    require(commitment(key).hex() == d["commitment"], "epoch key commitment")
    plaintext = open_drive_object(read(d["file"]), key, d["clinic_id"], d["epoch"], d["kind"], d["object_id"])
    require(hashlib.sha256(plaintext).hexdigest() == d["plaintext_sha256"], "drive object plaintext")
    with open(os.path.join(directory, "python_drive_object.json"), "wb") as f:
        f.write(seal_drive_object(bytes.fromhex(d["reply_plaintext"]), key, d["clinic_id"], d["epoch"], d["kind"],
                                  d["object_id"]))
    print("drive object opened:", len(plaintext), "bytes")

    # Archive-key transfer: a drive object of kind archiveKeyTransfer listing older keys.
    t = manifest["archive_key_transfer"]
    active = bytes.fromhex(t["active_key"])
    inner = open_drive_object(read(t["file"]), active, t["clinic_id"], t["epoch"], "archiveKeyTransfer",
                              "archive-keys/%d" % t["epoch"])
    listing = json.loads(inner.decode("utf-8"))
    require(canonical(listing) == inner, "transfer plaintext is canonical JSON")
    require(sorted(listing) == ["keys", "v"] and listing["v"] == 1, "transfer members")
    epochs = [entry["epoch"] for entry in listing["keys"]]
    require(epochs == sorted(set(epochs)) and all(e < t["epoch"] for e in epochs), "ascending epochs below the active one")
    opened = []
    for entry in listing["keys"]:
        require(sorted(entry) == ["commitment", "epoch", "key"], "key entry members")
        k = b64url_decode(entry["key"])
        require(len(k) == 32 and b64url_decode(entry["commitment"]) == commitment(k), "archive key commitment")
        opened.append([entry["epoch"], k.hex()])
    require(opened == t["expected_keys"], "archive keys as sealed")
    print("archive-key transfer opened:", len(opened), "keys")

    # Backup record: ciphertext followed by the 16-byte tag, key, nonce and aad given.
    b = manifest["backup_record"]
    aead = AESGCM(bytes.fromhex(b["key"]))
    record = aead.decrypt(bytes.fromhex(b["nonce"]), read(b["file"]), bytes.fromhex(b["aad"]))
    require(hashlib.sha256(record).hexdigest() == b["plaintext_sha256"], "backup record plaintext")
    with open(os.path.join(directory, "python_backup_record.bin"), "wb") as f:
        f.write(aead.encrypt(bytes.fromhex(b["nonce"]), bytes.fromhex(b["reply_plaintext"]), bytes.fromhex(b["aad"])))
    print("backup record opened:", len(record), "bytes")

    # Device signature and key agreement on P-256.
    s = manifest["p256"]
    public = serialization.load_der_public_key(bytes.fromhex(s["spki"]))
    signature = bytes.fromhex(s["signature"])
    r, sv = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")
    order = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
    require(0 < sv <= order // 2, "low-S signature")
    public.verify(utils.encode_dss_signature(r, sv), bytes.fromhex(s["message"]), ec.ECDSA(hashes.SHA256()))
    peer = ec.derive_private_key(int(s["peer_scalar"], 16), ec.SECP256R1())
    require(peer.exchange(ec.ECDH(), public).hex() == s["shared_secret"], "ECDH shared secret")
    print("P-256 signature verified and shared secret agreed")


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Failure as failure:
        print("FAILED:", failure)
        sys.exit(1)

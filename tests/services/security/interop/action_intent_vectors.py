#!/usr/bin/python3
# Independent computation of the administrator-action vectors the action intent tests fix:
# the commitment HMAC, the prepared intent's signature-input digest and two server-argument
# digests, with Debian's python3-cryptography. Prints "name hex" lines.
import base64, hashlib, json, struct, uuid
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

def canon(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()

def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

def prefix(data):
    return struct.pack(">I", len(data)) + data

clinic = "3f2a6c1e-8b4d-4e21-9a7f-0c5d2e8b1a44"
device = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"
epoch = 7
key = bytes(range(32))
label = b"Halvyra/v2/action-intent-hmac"
u = uuid.UUID(clinic).bytes
n = struct.pack(">Q", epoch)
salt = hashlib.sha256(label + u + n).digest()
info = label + prefix(u) + n
action_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(key)
document = canon({
    "action_kind": "approveDevice", "clinic_id": clinic, "device_id": device, "epoch": str(epoch),
    "event_id": "0d9c8b7a-6f5e-4d3c-8b2a-190817263544",
    "post_mutation_digest": b64(hashlib.sha256(b"post").digest()),
    "precondition_revision": "12", "target_id": "6b1f0d2a-3c4e-4f56-8a9b-0c1d2e3f4a5b",
    "target_type": "registry_device"})
mac = hmac.HMAC(action_key, hashes.SHA256())
mac.update(b"Halvyra/v2/action-intent/commitment" + prefix(document))
commitment = mac.finalize()
print("commitment", commitment.hex())

signed = canon({
    "authorization_revision": 12, "clinic_id": clinic, "commitment": b64(commitment), "device_id": device,
    "intent_id": "5c4b3a29-1807-4f6e-9d5c-4b3a29180706", "issued_at_utc_ms": 1767225600000,
    "key_epoch": epoch, "registry_action_purpose": "registry_v2_approve_enrollment",
    "seal_deadline_utc_ms": 1767225660000, "server_argument_digest": b64(hashlib.sha256(b"args").digest()),
    "server_nonce": b64(bytes([0x5a]) * 32)})
print("intent_digest", hashlib.sha256(b"Halvyra/v2/action-intent/signature" + prefix(signed)).hexdigest())

args = b"Halvyra/v2/registry-action/server-arguments"
print("set_admin", hashlib.sha256(args + canon({"is_admin": True, "target_device_id": "6b1f0d2a-3c4e-4f56-8a9b-0c1d2e3f4a5b"})).hexdigest())
print("prepare_rotation", hashlib.sha256(args + canon({"prior_epoch": 7, "reason": "admin_requested"})).hexdigest())

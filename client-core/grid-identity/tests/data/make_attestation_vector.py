#!/usr/bin/env python3
"""Writes attestation_vector.json: a device attestation built and signed by
Python's own Ed25519 (the cryptography package) from a fixed seed, so the
agent's record, signed text, fingerprint and signature are checked against an
implementation they share nothing with. Ed25519 is deterministic, so the
output is stable. Run once; the output is committed.
"""
import base64
import hashlib
import json
import pathlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SEED = bytes(range(1, 33))
DEVICE_ID = "kiosk-\u00fc-7"
PROJECT_ID = 'proj "alpha"/\u00e9'
ISSUED_AT = "2024-02-28T12:00:00.000Z"
EXPIRES_AT = "2025-02-27T12:00:00.000Z"


def main() -> None:
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    public_hex = public.hex()
    fingerprint = "sha256:" + hashlib.sha256(public).hexdigest()
    signed_text = "\n".join([
        "vesk-grid-pop/v2",
        "deviceId:" + DEVICE_ID,
        "projectId:" + PROJECT_ID,
        "projectSemanticId:-",
        "devicePublicKeyEd25519:" + public_hex,
        "issuedAt:" + ISSUED_AT,
        "expiresAt:" + EXPIRES_AT,
        "trustLevel:self_attested",
    ])
    signature = base64.b64encode(key.sign(signed_text.encode("utf-8"))).decode("ascii")
    record = {
        "schemaVersion": "vesk.device-attestation/v1",
        "deviceId": DEVICE_ID,
        "projectId": PROJECT_ID,
        "devicePublicKeyEd25519": public_hex,
        "supportedKeyUses": ["device_attestation", "emergency_subkey"],
        "issuedAt": ISSUED_AT,
        "expiresAt": EXPIRES_AT,
        "trustLevel": "self_attested",
        "proofOfPossession": {"kid": fingerprint, "alg": "Ed25519", "value": signature},
    }
    vector = {
        "seed": SEED.hex(),
        "deviceId": DEVICE_ID,
        "projectId": PROJECT_ID,
        "issuedAt": ISSUED_AT,
        "expiresAt": EXPIRES_AT,
        "signedText": signed_text,
        "fingerprint": fingerprint,
        "attestation": json.dumps(record, separators=(",", ":"), ensure_ascii=False),
    }
    out = pathlib.Path(__file__).with_name("attestation_vector.json")
    out.write_text(json.dumps(vector, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()

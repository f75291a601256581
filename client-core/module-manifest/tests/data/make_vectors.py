#!/usr/bin/env python3
"""Writes manifest_vectors.json: signed module manifests signed by a root key
that only this run knows, with an independent Ed25519 signer (the Debian
python3-cryptography package) and an independent canonical text (json.dumps
with sorted keys, no whitespace, raw UTF-8; no floats are used).

Each case holds the manifest file's exact text, the bytes that were signed
(as text; a case tampered with after signing no longer builds them), the desired id and version, the time of the check and the
expected outcome ("ok" or the error text).

Run from anywhere: python3 make_vectors.py. The private keys are drawn fresh
and thrown away, so rerunning changes every key and signature.
"""
import datetime
import json
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SCHEMA = "vesk.drovane-module-manifest/v1"
ALWAYS_LISTS = ("deviceKindRefs", "capabilityRefs", "eventKinds")
LISTS_IF_NOT_EMPTY = ("commandKinds", "operationRefs", "operationClaims")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def public_hex(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


def signed_part(doc):
    """What the signer covers, built from the document by the rule a signer
    follows: every member but the signature; the three reference lists always
    (empty when absent); the other three lists only when not empty."""
    body = {k: v for k, v in doc.items() if k != "signature" and k not in ALWAYS_LISTS + LISTS_IF_NOT_EMPTY}
    for key in ALWAYS_LISTS:
        body[key] = list(doc.get(key, []))
    for key in LISTS_IF_NOT_EMPTY:
        if doc.get(key):
            body[key] = doc[key]
    return body


def sign(root, doc):
    out = dict(doc)
    payload = canonical(signed_part(doc))
    out["signature"] = {"algorithm": "ed25519", "value": root.sign(payload.encode("utf-8")).hex()}
    return out, payload


def base(**changes):
    doc = {
        "schemaVersion": SCHEMA,
        "moduleId": "vesk.scanner-bridge",
        "version": "2.4.1",
        "origin": "platform",
        "os": "linux",
        "arch": "x86_64",
        "binarySha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "entrypoint": "scanner-bridge",
        "deviceKindRefs": ["vesk:barcode-scanner", "project:acme-shop:cash_drawer.main"],
        "capabilityRefs": ["vesk:scan.read"],
        "eventKinds": ["vesk:scan.captured", "project:acme-shop:drawer.opened"],
        "commandKinds": ["data.query", "data.mutate"],
        "operationRefs": ["project:acme-shop:stock.lookup"],
        # Written "ref" first; the signed bytes put "kind" first.
        "operationClaims": [{"ref": "project:acme-shop:stock.lookup", "kind": "query"},
                            {"ref": "project:acme-shop:stock.adjust", "kind": "mutate"}],
        "minHostAgentVersion": "0.1.0",
        "signerKid": "module-root-2025",
        "notBefore": "2025-01-01T00:00:00Z",
        "expiresAt": "2025-12-31T23:59:59.999+01:00",
        "crlEpoch": 7,
    }
    doc.update(changes)
    return doc


def main():
    root = Ed25519PrivateKey.generate()
    other_root = Ed25519PrivateKey.generate()
    now = 1748779200000  # 2025-06-01T12:00:00Z

    cases = []

    def case(name, doc, payload, expect, now_ms=now, desired=None, text=None, tampered=False):
        cases.append({
            "name": name,
            "tampered_after_signing": tampered,
            "manifest_text": text if text is not None else json.dumps(doc, ensure_ascii=False, indent=2),
            "signed_payload": payload,
            "desired_module_id": desired[0] if desired else doc["moduleId"],
            "desired_version": desired[1] if desired else doc["version"],
            "now_ms": now_ms,
            "expect": expect,
        })

    doc, payload = sign(root, base())
    case("every list present", doc, payload, "ok")

    minimal = base()
    for key in ALWAYS_LISTS[:1] + LISTS_IF_NOT_EMPTY:
        del minimal[key]
    doc, payload = sign(root, minimal)
    case("optional lists absent", doc, payload, "ok")
    with_empty = dict(doc)
    for key in ALWAYS_LISTS[:1] + LISTS_IF_NOT_EMPTY:
        with_empty[key] = []
    case("optional lists present and empty sign like absent ones", with_empty, payload, "ok")

    doc, payload = sign(root, base(crlEpoch=18446744073709551615))
    case("largest crlEpoch", doc, payload, "ok")

    doc, payload = sign(root, base(signerKid="cl\u00e9 \"root\"\\\n\u0001\u001f\u007f/\u20ac\U0001d11e"))
    case("text needing escapes and non-ASCII in a signed member", doc, payload, "ok")

    expires = datetime.datetime.fromisoformat(base()["expiresAt"])
    expires_ms = int(expires.timestamp() * 1000)
    assert expires_ms == 1767221999999  # 2025-12-31T22:59:59.999Z
    doc, payload = sign(root, base())
    case("now equal to expiresAt written with an offset and a fraction", doc, payload, "ok", expires_ms)
    case("one millisecond after expiresAt", doc, payload, "manifest expired", expires_ms + 1)

    doc, payload = sign(other_root, base())
    case("signed by another key", doc, payload, "manifest signature invalid: signature mismatch")

    doc, payload = sign(root, base())
    doc["commandKinds"] = doc["commandKinds"] + ["print.escpos"]
    case("commandKinds entry added after signing", doc, payload,
         "manifest signature invalid: signature mismatch", tampered=True)

    doc, payload = sign(root, base())
    doc["eventKinds"] = list(reversed(doc["eventKinds"]))
    case("eventKinds reordered after signing", doc, payload, "manifest signature invalid: signature mismatch",
         tampered=True)

    doc, payload = sign(root, base())
    text = json.dumps(doc, ensure_ascii=False, indent=2).replace('"module-root-2025"', '"module-root-2026"')
    case("one byte of signerKid changed after signing", doc, payload,
         "manifest signature invalid: signature mismatch", text=text, tampered=True)

    out = {
        "generator": "make_vectors.py with python3-cryptography",
        "root_public_key": public_hex(root),
        "cases": cases,
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "manifest_vectors.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()

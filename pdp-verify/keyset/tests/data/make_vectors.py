#!/usr/bin/env python3
"""Writes keyset_vectors.json: policy-decision keysets signed by a root key
that only this run knows, with an independent Ed25519 signer (the Debian
python3-cryptography package) and an independent canonical text (json.dumps
with sorted keys, no whitespace, raw UTF-8; no floats are used).

Run from anywhere: python3 make_vectors.py. The private keys are drawn fresh
and thrown away, so rerunning changes every key and signature.
"""
import json
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SCHEMA = "vesk.policy-decision-keyset/v1"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def public_hex(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


def key(kid, pub, not_before, not_after, algorithm="ed25519"):
    return {"kid": kid, "algorithm": algorithm, "publicKey": pub,
            "notBefore": not_before, "notAfter": not_after}


def signed_keyset(root, version, keys, extra_signed=None):
    body = {"schemaVersion": SCHEMA, "version": version, "keys": keys}
    if extra_signed:
        body.update(extra_signed)
    sig = root.sign(canonical(body)).hex()
    out = {"schemaVersion": SCHEMA, "version": version, "keys": [dict(k) for k in keys],
           "signedByRoot": {"algorithm": "ed25519", "value": sig}}
    return out


def main():
    root = Ed25519PrivateKey.generate()
    other_root = Ed25519PrivateKey.generate()
    d1, d2, d3 = (public_hex(Ed25519PrivateKey.generate()) for _ in range(3))

    now = 1748779200000  # 2025-06-01T12:00:00Z
    live = key("pdp-2025", d1, "2025-01-01T00:00:00Z", "2025-12-31T23:59:59.999+00:00")
    expired = key("pdp-2024", d2, "2024-01-01T00:00:00Z", "2024-12-31T23:59:59Z")
    # Ends exactly at `now`, written with an offset and a fraction.
    edge = key("pdp-edge", d3, "2025-05-01T00:00:00z", "2025-06-01T14:00:00.000+02:00")
    exotic = key("clé \"root\"\n\u001f\u007f/€𝄞", d1, "2025-01-01 00:00:00Z", "2026-01-01T00:00:00Z")

    cases = []

    def case(name, keyset, expect, now_ms=now):
        cases.append({"name": name, "keyset": keyset, "now_ms": now_ms, "expect": expect})

    case("one live key among expired ones", signed_keyset(root, 7, [expired, live]), "ok")
    case("text needing escapes and non-ASCII in a signed member", signed_keyset(root, 1, [exotic]), "ok")
    case("version beyond what a double holds exactly", signed_keyset(root, 9007199254740993, [live]), "ok")
    case("negative version", signed_keyset(root, -3, [live]), "ok")
    case("notAfter equal to now is still valid", signed_keyset(root, 2, [edge]), "ok")
    case("notAfter one millisecond before now", signed_keyset(root, 2, [edge]),
         "no currently-valid key in keyset", now + 1)

    ks = signed_keyset(root, 4, [live])
    ks["issuer"] = "not signed"
    ks["keys"][0]["comment"] = {"nested": [1, 2]}
    case("members the signer never saw are ignored", ks, "ok")

    case("signer covered a member the reader drops",
         signed_keyset(root, 4, [live], {"issuer": "signed"}), "keyset root signature mismatch")

    ks = signed_keyset(root, 5, [expired, live])
    ks["keys"].reverse()
    case("keys reordered after signing", ks, "keyset root signature mismatch")

    case("signed by another root", signed_keyset(other_root, 3, [live]), "keyset root signature mismatch")
    case("empty keys", signed_keyset(root, 3, []), "no currently-valid key in keyset")
    case("only expired keys", signed_keyset(root, 3, [expired]), "no currently-valid key in keyset")
    case("live key with capitalised algorithm",
         signed_keyset(root, 3, [key("k", d1, live["notBefore"], live["notAfter"], "Ed25519")]),
         "no currently-valid key in keyset")

    out = {
        "generator": "make_vectors.py with python3-cryptography",
        "root_public_key": public_hex(root),
        "cases": cases,
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keyset_vectors.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()

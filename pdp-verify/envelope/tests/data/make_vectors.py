#!/usr/bin/env python3
"""Writes envelope_vectors.json: signed policy decisions made by an
independent Ed25519 signer (the Debian python3-cryptography package) over an
independent canonical text (json.dumps with sorted keys, no whitespace, raw
UTF-8; no floats are signed), each with the command it must match.

Run from anywhere: python3 make_vectors.py. The private keys are drawn fresh
and thrown away, so rerunning changes every key and signature.
"""
import copy
import hashlib
import json
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SCHEMA = "vesk.signed-policy-decision/v2"
NOW = 1748779200000  # 2025-06-01T12:00:00Z
DEVICE = "dev-0042"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def public_hex(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


def payload_hash(payload):
    return "sha256:" + hashlib.sha256(canonical(payload)).hexdigest()


def key(kid, private_key, not_before="2025-01-01T00:00:00Z", not_after="2025-12-31T23:59:59Z"):
    return {"kid": kid, "algorithm": "ed25519", "publicKey": public_hex(private_key),
            "notBefore": not_before, "notAfter": not_after}


def decision(payload, **over):
    body = {
        "schemaVersion": SCHEMA,
        "decisionId": "dec-1",
        "decision": "allowed",
        "projectId": "proj-a",
        "deviceId": DEVICE,
        "kind": "data.mutate",
        "payloadHash": payload_hash(payload),
        "commandNonce": "nonce-1",
        "subject": {"actorId": "op-7", "actorType": "human"},
        "issuedAt": "2025-06-01T11:59:00Z",
        "expiresAt": "2025-06-01T12:04:00Z",
        "corrigibility": {"lineageId": "lin-1", "interruptEpoch": 3, "liveInterruptRequired": False},
        "obligations": [],
    }
    body.update(over)
    return body


def sign(body, private_key, kid, signed_extra=None):
    signed = copy.deepcopy(body)
    if signed_extra:
        signed.update(signed_extra)
    env = copy.deepcopy(body)
    env["signature"] = {"algorithm": "ed25519", "kid": kid,
                        "value": private_key.sign(canonical(signed)).hex()}
    return env


def main():
    k_live = Ed25519PrivateKey.generate()
    k_old = Ed25519PrivateKey.generate()
    k_stranger = Ed25519PrivateKey.generate()
    keys = [key("pdp-old", k_old, "2024-01-01T00:00:00Z", "2024-12-31T23:59:59Z"),
            key("pdp-live", k_live)]
    # The first "pdp-dup" is expired; the second is live and really signed.
    dup_keys = [key("pdp-dup", k_old, "2024-01-01T00:00:00Z", "2024-12-31T23:59:59Z"),
                key("pdp-dup", k_live)]

    payload = {"table": "orders", "rows": [{"id": 1, "note": "caffè\n\"doppio\""}], "dryRun": False}
    binding = {"project_id": "proj-a", "device_id": DEVICE, "kind": "data.mutate",
               "payload": payload, "payload_hash": payload_hash(payload), "now_ms": NOW}

    cases = []

    def case(name, envelope, expect, **binding_over):
        b = dict(binding)
        b.update(binding_over)
        entry = {"name": name, "envelope": envelope, "binding": b, "expect": expect}
        cases.append(entry)
        return entry

    case("plain allowed decision", sign(decision(payload), k_live, "pdp-live"), "ok")

    obligations = [
        {"id": "audit-trail", "target": "gateway", "required": True,
         "params": {"limits": [9007199254740991, -9007199254740991, 0],
                    "label": "é\u0000\u007f/\u2028", "nested": {"B": None, "a": True, "aa": [], "b": "è"}}},
        {"id": "notify", "target": "edge", "required": False, "params": None},
        {"id": "retain", "target": "cloud", "required": True, "params": "30d"},
    ]
    case("obligations with nested params", sign(decision(payload, obligations=obligations), k_live,
                                                "pdp-live"), "ok")

    case("non-ASCII member name in params",
         sign(decision(payload, obligations=[{"id": "x", "target": "all", "required": False,
                                              "params": {"z": 1, "é": 2}}]), k_live, "pdp-live"),
         "non-ASCII key 'é' at obligations[0].params (canonical-unsafe)")

    env = sign(decision(payload), k_live, "pdp-live")
    env["traceId"] = "not signed"
    env["subject"]["displayName"] = "Mario"
    case("members the signer never saw are ignored", env, "ok")

    case("signer covered a member the reader drops",
         sign(decision(payload), k_live, "pdp-live", {"traceId": "signed"}), "signature mismatch")

    env = sign(decision(payload), k_live, "pdp-live")
    env["subject"]["actorType"] = {"human": None}
    case("enumeration in its one-member-object form is signed as its name", env, "ok")

    env = sign(decision(payload), k_live, "pdp-live")
    order = ["schemaVersion", "decisionId", "decision", "projectId", "deviceId", "kind", "payloadHash",
             "commandNonce", "subject", "issuedAt", "expiresAt", "corrigibility", "obligations",
             "signature"]
    positional = [env[m] for m in order]
    positional[8] = [env["subject"]["actorId"], env["subject"]["actorType"]]
    case("positional array form", positional, "ok")

    case("negative epoch within range",
         sign(decision(payload, corrigibility={"lineageId": "l", "interruptEpoch": -9007199254740991,
                                               "liveInterruptRequired": True}), k_live, "pdp-live"), "ok")

    case("command without a project matches only an empty projectId",
         sign(decision(payload, projectId=""), k_live, "pdp-live"), "ok", project_id="")

    case("expiresAt equal to now", sign(decision(payload, expiresAt="2025-06-01T14:00:00+02:00"), k_live,
                                        "pdp-live"), "ok")
    case("expiresAt one millisecond before now",
         sign(decision(payload, expiresAt="2025-06-01T11:59:59.999Z"), k_live, "pdp-live"),
         "signed policy decision expired")
    case("expiresAt without offset",
         sign(decision(payload, expiresAt="2025-06-01T12:04:00"), k_live, "pdp-live"), "invalid expiresAt")

    case("decision other than allowed, signed",
         sign(decision(payload, decision="denied"), k_live, "pdp-live"), "decision is 'denied', not allowed")
    case("signed for another project", sign(decision(payload, projectId="proj-b"), k_live, "pdp-live"),
         "projectId mismatch")
    case("signed for another device", sign(decision(payload, deviceId="dev-9"), k_live, "pdp-live"),
         "deviceId mismatch")
    case("signed for another kind", sign(decision(payload, kind="data.query"), k_live, "pdp-live"),
         "kind mismatch")
    case("signed for another payload",
         sign(decision(payload, payloadHash=payload_hash({"table": "orders"})), k_live, "pdp-live"),
         "payloadHash mismatch")

    case("signed by a key outside the keyset", sign(decision(payload), k_stranger, "pdp-live"),
         "signature mismatch")
    case("unknown kid", sign(decision(payload), k_live, "pdp-next"), "unknown kid 'pdp-next'")
    case("signing key expired", sign(decision(payload), k_old, "pdp-old"),
         "signing key outside validity window")
    entry = case("duplicate kid, first expired", sign(decision(payload), k_live, "pdp-dup"),
                 "signing key outside validity window")
    entry["keys"] = dup_keys

    out = {
        "generator": "make_vectors.py with python3-cryptography",
        "keys": keys,
        "cases": cases,
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "envelope_vectors.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()

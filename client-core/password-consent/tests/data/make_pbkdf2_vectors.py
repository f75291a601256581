#!/usr/bin/env python3
"""Writes pbkdf2_vectors.txt: password hashes made by Python's own PBKDF2, so
the agent's verifier is checked against an implementation it shares nothing
with. Run once; the output is committed.

Each line: the password as hex, a tab, the stored hash text.
"""
import base64
import hashlib
import os
import pathlib

PASSWORDS = [
    b"correct horse battery staple",
    "p\u00e4ssw\u00f6rd-\u20ac".encode("utf-8"),
    b"x",
    b"A" * 64,  # exactly one HMAC block: used as the key as it is
    b"long-" * 20,  # 100 bytes: hashed first to become the HMAC key
]


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode("ascii").rstrip("=")


def main() -> None:
    lines = []
    for password in PASSWORDS:
        salt = os.urandom(16)
        key = hashlib.pbkdf2_hmac("sha256", password, salt, 600000, 32)
        lines.append(f"{password.hex()}\tpbkdf2-sha256$600000${b64(salt)}${b64(key)}")
    out = pathlib.Path(__file__).with_name("pbkdf2_vectors.txt")
    out.write_text("\n".join(lines) + "\n", encoding="ascii")


if __name__ == "__main__":
    main()

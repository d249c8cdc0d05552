#!/usr/bin/env python3
"""Writes the signed credential and presentation that values_credentials_c_test.c reads.

They are made without the library: the canonical JSON by Python's json module (sorted keys,
no blanks; the same as RFC 8785 for the ASCII-only, integer-only values used here) and the
Ed25519 signatures by the openssl command with the secret key of RFC 8032's first test
vector, so the library's reader, canonical form and signature check are tested against
independent tools. Ed25519 is deterministic: the output never changes.

    python3 values_credentials_fixtures.py
"""

import json
import os
import subprocess
import tempfile

RFC8032_TEST1_SECRET = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
RFC8032_TEST1_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
CONTEXT = "https://www.w3.org/ns/credentials/v2"
ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58(data: bytes) -> str:
    number = int.from_bytes(data, "big")
    text = ""
    while number:
        number, digit = divmod(number, 58)
        text = ALPHABET[digit] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def sign(message: bytes) -> str:
    der = bytes.fromhex("302e020100300506032b657004220420" + RFC8032_TEST1_SECRET)
    with tempfile.TemporaryDirectory() as directory:
        key = os.path.join(directory, "key.der")
        data = os.path.join(directory, "message")
        with open(key, "wb") as f:
            f.write(der)
        with open(data, "wb") as f:
            f.write(message)
        signature = subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key, "-in", data],
            check=True, capture_output=True).stdout
    assert len(signature) == 64
    return "z" + base58(signature)


def proof(method: str, value: str, created: str) -> dict:
    return {"type": "DataIntegrityProof", "cryptosuite": "jcs-eddsa-2022", "verificationMethod": method,
            "proofPurpose": "assertionMethod", "proofValue": value, "created": created}


did_key = "did:key:z" + base58(bytes.fromhex("ed01" + RFC8032_TEST1_PUBLIC))

# Self-issued: the key vouches for itself, which any key can do.
credential = {
    "@context": [CONTEXT],
    "type": ["VerifiableCredential", "EmailCredential"],
    "credentialSubject": {"id": did_key, "email": "ada@example.org", "age": 36},
    "issuer": did_key,
    "validFrom": "2025-06-01T00:00:00Z",
    "validUntil": "2026-06-01T00:00:00Z",
}
credential["proof"] = proof(did_key, sign(canonical(credential)), "2025-06-01T00:00:05Z")

presentation = {
    "@context": [CONTEXT],
    "type": ["VerifiablePresentation"],
    "holder": did_key,
    "verifiableCredential": [credential],
}
presentation["proof"] = [proof(did_key, sign(canonical(presentation)), "2025-06-02T00:00:00Z")]

for name, record in (("CREDENTIAL", credential), ("PRESENTATION", presentation)):
    print(f"static const char {name}[] = {json.dumps(json.dumps(record, separators=(',', ':')))};")
print(f'static const char KEY_DID[] = "{did_key}";')

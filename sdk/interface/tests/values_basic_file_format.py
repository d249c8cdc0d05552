"""The encrypted file format checked against an independent AES-GCM: files the library encrypts
are opened chunk by chunk here, and files sealed here are opened by the library. Also the key
text and the digest against Python's own hex and SHA3-256. Usage: values_basic_file_format.py
<path of libvumo.so>. Exits 77 (skipped) without the cryptography package."""
import ctypes
import hashlib
import os
import sys
import tempfile

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(77)

CHUNK = 4096
TAG = 16

lib = ctypes.CDLL(sys.argv[1])
lib.vumo_crypto_aes_gcm_encrypt_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
lib.vumo_crypto_aes_gcm_encrypt_file.restype = ctypes.c_uint32
lib.vumo_crypto_aes_gcm_decrypt_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
lib.vumo_crypto_aes_gcm_decrypt_file.restype = ctypes.c_uint32
lib.vumo_crypto_sha3_256.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
lib.vumo_signing_public_key_from_bytes.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_size_t]
lib.vumo_signing_public_key_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
lib.vumo_signing_public_key_destroy.argtypes = [ctypes.c_void_p]


def nonce(prefix, counter, last):
    return prefix + counter.to_bytes(4, "big") + (b"\x01" if last else b"\x00")


def seal(plain, record):
    prefix, key = record[:7], AESGCM(record[7:])
    chunks = [plain[i:i + CHUNK] for i in range(0, len(plain) - len(plain) % CHUNK, CHUNK)]
    out = b"".join(key.encrypt(nonce(prefix, i, False), c, None) for i, c in enumerate(chunks))
    return out + key.encrypt(nonce(prefix, len(chunks), True), plain[len(chunks) * CHUNK:], None)


def open_sealed(sealed, record):
    prefix, key = record[:7], AESGCM(record[7:])
    pieces = [sealed[i:i + CHUNK + TAG] for i in range(0, len(sealed), CHUNK + TAG)]
    if not pieces or len(pieces[-1]) == CHUNK + TAG:
        raise ValueError("last chunk missing")
    return b"".join(key.decrypt(nonce(prefix, i, i == len(pieces) - 1), p, None) for i, p in enumerate(pieces))


failures = []
with tempfile.TemporaryDirectory() as directory:
    for size in (0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 77):
        plain = os.urandom(size)
        source, sealed_path, opened_path = (os.path.join(directory, f"{name}{size}") for name in ("p", "s", "o"))
        with open(source, "wb") as f:
            f.write(plain)
        record = ctypes.create_string_buffer(39)
        if lib.vumo_crypto_aes_gcm_encrypt_file(source.encode(), sealed_path.encode(), record) != 0:
            failures.append(f"encrypt {size}")
            continue
        with open(sealed_path, "rb") as f:
            if open_sealed(f.read(), record.raw) != plain:
                failures.append(f"library's file of {size} bytes opened here")

        own_record = os.urandom(39)
        own_sealed = os.path.join(directory, f"own{size}")
        with open(own_sealed, "wb") as f:
            f.write(seal(plain, own_record))
        if lib.vumo_crypto_aes_gcm_decrypt_file(own_sealed.encode(), opened_path.encode(), own_record) != 0:
            failures.append(f"file of {size} bytes sealed here opened by the library")
        else:
            with open(opened_path, "rb") as f:
                if f.read() != plain:
                    failures.append(f"plaintext of {size} bytes")

for data in (b"", b"abc", os.urandom(1000)):
    digest = ctypes.create_string_buffer(32)
    lib.vumo_crypto_sha3_256(data, len(data), digest)
    if digest.raw != hashlib.sha3_256(data).digest():
        failures.append(f"sha3-256 of {len(data)} bytes")

raw = b"\x00" + os.urandom(32)
key = ctypes.c_void_p()
text = ctypes.create_string_buffer(66)
if lib.vumo_signing_public_key_from_bytes(ctypes.byref(key), raw, len(raw)) != 0 or \
        lib.vumo_signing_public_key_encode(key, text, 66) != 0 or text.raw.decode() != raw.hex():
    failures.append("key text")
lib.vumo_signing_public_key_destroy(key)

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Reads a signed backup container on its own and verifies it with the `cryptography` package.

Usage: batch_signature_verify.py <container> <public key PEM>
Prints "verified", or what failed ("hash mismatch", "invalid signature"), and exits 0 only when verified.
Written against the API of cryptography 38 (Debian 12), which later versions keep.
"""
import hashlib
import json
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils


def sections_of(container):
    if container[:4] != b"OBXB":
        raise ValueError("not a backup container")
    (count,) = struct.unpack(">H", container[27:29])
    start = 29 + 10 * count
    sections = {}
    for i in range(count):
        section_id, _flags, offset, length = struct.unpack(">BBII", container[29 + 10 * i : 39 + 10 * i])
        if section_id in sections:
            raise ValueError("section %d twice" % section_id)
        sections[section_id] = container[start + offset : start + offset + length]
    return sections


def read_u16_text(data, at):
    (length,) = struct.unpack(">H", data[at : at + 2])
    return data[at + 2 : at + 2 + length], at + 2 + length


def main():
    container = open(sys.argv[1], "rb").read()
    key = serialization.load_pem_public_key(open(sys.argv[2], "rb").read())
    sections = sections_of(container)
    signature_section = sections[11]
    manifest_bytes, at = read_u16_text(signature_section, 1)
    suite = signature_section[at]
    _key_did, at = read_u16_text(signature_section, at + 1)
    signature, at = read_u16_text(signature_section, at)
    if suite != 1 or len(signature) != 64 or at != len(signature_section):
        print("malformed signature section")
        return 1
    manifest = json.loads(manifest_bytes)
    listed = {entry["id"]: entry["sha256"] for entry in manifest["sectionHashes"]}
    computed = {sid: hashlib.sha256(data).hexdigest() for sid, data in sections.items() if sid != 11}
    if listed != computed:
        print("hash mismatch")
        return 1
    r = int.from_bytes(signature[:32], "big")
    s = int.from_bytes(signature[32:], "big")
    try:
        key.verify(utils.encode_dss_signature(r, s), manifest_bytes, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        print("invalid signature")
        return 1
    print("verified")
    return 0


if __name__ == "__main__":
    sys.exit(main())

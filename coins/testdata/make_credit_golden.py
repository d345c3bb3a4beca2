#!/usr/bin/env python3
"""Writes the credit-journal golden files of credit_journal_test.cpp from an
independent encoder (Python's struct and the cryptography package).

Run from this folder: python3 make_credit_golden.py. The transaction and the
targets below must match golden_txn() and golden_targets() in
credit_journal_test.cpp; the key, salt and nonce those of make_golden.py.
"""
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def txn_ids():
    return b"".join(bytes((((n + 1) * 3 + j * 17) & 0xFF) for j in range(16)) for n in range(25))


def target(denomination, serial, seed):
    ans = b"".join(bytes(((seed * 31 + node * 16 + j * 7 + 3) & 0xFF) for j in range(16)) for node in range(25))
    return struct.pack(">bI", denomination, serial) + ans


def plain_journal():
    targets = [target(0, 0x00012345, 1), target(6, 4000000000, 2)]
    return b"CJ3!" + txn_ids() + struct.pack("<I", len(targets)) + b"".join(targets)


def sealed_journal(plain):
    key = bytes(range(32))
    salt = bytes(0xA0 + i for i in range(16))
    nonce = bytes(1 + i for i in range(12))
    head = b"CJ3E" + salt + nonce
    return head + AESGCM(key).encrypt(nonce, plain[4:], head)


plain = plain_journal()
assert len(plain) == 1218
sealed = sealed_journal(plain)
assert len(sealed) == 1262
with open("credit_journal_2.cjournal", "wb") as f:
    f.write(plain)
with open("credit_journal_2_sealed.cjournal", "wb") as f:
    f.write(sealed)

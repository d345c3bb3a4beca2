#!/usr/bin/env python3
"""Writes the coin-file golden vectors of coin_file_test.cpp from an
independent encoder (Python's struct and the cryptography package), so the
C++ codecs are checked against bytes they did not produce themselves.

Run from this folder: python3 make_golden.py. The coins below must match
golden_coin() in coin_file_test.cpp.
"""
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def an_pattern(seed):
    return [bytes(((seed * 31 + node * 16 + j * 7 + 3) & 0xFF) for j in range(16)) for node in range(25)]


def statuses(seed):
    return [(seed + node * 5) % 16 for node in range(25)]


def pack_status(st):
    out = bytearray(13)
    for i, s in enumerate(st):
        nib = s & 0x0F
        if i % 2 == 0:
            out[i // 2] |= nib << 4
        else:
            out[i // 2] |= nib
    out[12] |= 9
    return bytes(out)


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


assert crc32c(b"123456789") == 0xE3069283

COINS = {  # name: (denomination, serial number, seed)
    "single": (1, 0x00A1B2C3, 1),
    "multi0": (0, 1001, 2),
    "multi1": (-2, 1002, 3),
    "multi2": (11, 0xFFFFFFFF, 4),
    "type10": (2, 123456, 5),
}


def coin_block(name):
    dn, sn, seed = COINS[name]
    return struct.pack(">HbI", 0, dn, sn) + b"".join(an_pattern(seed))


def single():
    dn, sn, seed = COINS["single"]
    header = bytes([0x09, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01]) + bytes(8) + pack_status(statuses(seed)) + bytes(3)
    return header + coin_block("single")


def multi():
    names = ["multi0", "multi1", "multi2"]
    header = bytes([0x09, 0x01, 0x00, 0x06, 0x00, 0x00]) + struct.pack(">H", len(names)) + bytes(8) + b"Live Free Or Die"
    return header + b"".join(coin_block(n) for n in names)


KEY = bytes(range(32))
SALT = bytes(range(0xA0, 0xB0))
NONCE = bytes(range(1, 13))
CARRIED = bytes([1, 2, 3, 4, 5, 6])  # bytes 10-15
CARRIED2 = 0x77                      # byte 207
VALUE24 = 0x0ABCDE


def type10():
    dn, sn, seed = COINS["type10"]
    out = bytearray()
    out += bytes([0x0A]) + struct.pack(">bI", dn, sn) + VALUE24.to_bytes(3, "big") + bytes([5]) + CARRIED
    out += pack_status(statuses(seed))
    for node in range(25):
        out += bytes(5) + bytes([node])
    out += SALT + NONCE + bytes([CARRIED2])
    enc = Cipher(algorithms.AES(KEY), modes.CTR(NONCE + (1).to_bytes(4, "big"))).encryptor()
    out += enc.update(b"".join(an_pattern(seed))) + enc.finalize()
    assert len(out) == 608
    out += crc32c(bytes(out)).to_bytes(4, "big")
    return bytes(out)


for name, data, size in (("coin_single.bin", single(), 439), ("coin_multi.bin", multi(), 32 + 407 * 3),
                         ("coin_type10.bin", type10(), 612)):
    assert len(data) == size, name
    with open(name, "wb") as f:
        f.write(data)

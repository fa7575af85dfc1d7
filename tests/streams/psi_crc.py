"""The CRC-32 that ends a PSI section (ISO/IEC 13818-1 annex A), for the
scripts and tests that rewrite program tables."""


def crc32(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc

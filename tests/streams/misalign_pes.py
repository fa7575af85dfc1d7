#!/usr/bin/env python3
"""Rewrites a 188-byte transport stream so that its video PES packets are not
aligned to pictures: the last bytes of each PES move to the start of the
next, as some muxers do, so every PES but the first opens with the tail of
the picture before. Timestamps, other PIDs and the packet order stay.

  misalign_pes.py IN OUT [VIDEO_PID]   (default 0x100)"""
import sys

PACKET = 188
MOVED = 100  # bytes of each picture's end moved into the next PES


def payload_of(packet):
    offset = 4
    if packet[3] & 0x20:
        offset += 1 + packet[4]
    return packet[offset:] if packet[3] & 0x10 else b""


def adaptation_of(packet):
    """The adaptation field's bytes after its length byte, stuffing dropped."""
    if not packet[3] & 0x20 or packet[4] == 0:
        return b""
    return bytes(packet[5:5 + packet[4]]).rstrip(b"\xff") or b"\x00"


def packetize(pid, pes, adaptation):
    packets = []
    first = True
    while first or pes:
        af = adaptation if first else b""
        room = 184 - (1 + len(af) if af else 0)
        chunk, pes = pes[:room], pes[room:]
        field = 184 - len(chunk)
        head = bytes([0x47, (0x40 if first else 0) | pid >> 8, pid & 0xFF])
        if field == 0:
            body = bytes([0x10]) + chunk
        else:
            fill = af if af else (b"\x00" if field > 1 else b"")
            stuffing = b"\xff" * (field - 1 - len(fill))
            body = bytes([0x30, field - 1]) + fill + stuffing + chunk
        packets.append(head + body)
        first = False
    return packets


def main():
    source, target = sys.argv[1:3]
    pid = int(sys.argv[3], 0) if len(sys.argv) > 3 else 0x100
    data = open(source, "rb").read()
    packets = [data[i:i + PACKET] for i in range(0, len(data) - PACKET + 1, PACKET)]
    # Each video PES: its packet slots, header, ES bytes, first adaptation field.
    pes_list = []
    for index, packet in enumerate(packets):
        if ((packet[1] & 0x1F) << 8 | packet[2]) != pid:
            continue
        payload = payload_of(packet)
        if packet[1] & 0x40:
            header_size = 9 + payload[8]
            pes_list.append({"slots": [], "header": bytearray(payload[:header_size]),
                             "es": bytearray(payload[header_size:]),
                             "adaptation": adaptation_of(packet)})
        elif pes_list:
            pes_list[-1]["es"] += payload
        if pes_list:
            pes_list[-1]["slots"].append(index)
    for before, after in zip(pes_list, pes_list[1:]):
        moved = min(MOVED, len(before["es"]) // 2)
        after["es"][:0] = before["es"][len(before["es"]) - moved:]
        del before["es"][len(before["es"]) - moved:]
    replacement = {}
    for pes in pes_list:
        pes["header"][4:6] = b"\x00\x00"  # unbounded length, as for video
        new = packetize(pid, bytes(pes["header"] + pes["es"]), pes["adaptation"])
        slots = pes["slots"]
        for slot, packet in zip(slots, new):
            replacement[slot] = [packet]
        for slot in slots[len(new):]:
            replacement[slot] = []
        if len(new) > len(slots):
            replacement[slots[-1]] = replacement[slots[-1]] + new[len(slots):]
    counter = 0
    with open(target, "wb") as out:
        for index, packet in enumerate(packets):
            for item in replacement.get(index, [packet]):
                if index in replacement:
                    item = bytearray(item)
                    item[3] = (item[3] & 0xF0) | counter
                    counter = (counter + 1) % 16
                out.write(item)


if __name__ == "__main__":
    main()

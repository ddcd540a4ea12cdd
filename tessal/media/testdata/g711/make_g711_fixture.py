#!/usr/bin/env python3
"""Writes the G.711 reference tables the codec tests compare against.

Made once with Python's audioop (an implementation independent of ours) and
committed; rerun only to check the committed files (python3 <= 3.12).

  linear_to_alaw.bin, linear_to_ulaw.bin: 65536 bytes, entry i = the code of
      the 16-bit sample whose bit pattern read as unsigned is i.
  alaw_to_linear.bin, ulaw_to_linear.bin: 256 little-endian signed 16-bit
      samples, entry c = the linear value of code c.
"""
import audioop
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))

samples = b"".join(struct.pack("<h", struct.unpack("<h", struct.pack("<H", i))[0]) for i in range(65536))
codes = bytes(range(256))

outputs = {
    "linear_to_alaw.bin": audioop.lin2alaw(samples, 2),
    "linear_to_ulaw.bin": audioop.lin2ulaw(samples, 2),
    "alaw_to_linear.bin": audioop.alaw2lin(codes, 2),
    "ulaw_to_linear.bin": audioop.ulaw2lin(codes, 2),
}
for name, data in outputs.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)

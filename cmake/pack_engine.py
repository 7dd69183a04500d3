#!/usr/bin/env python3
"""Packs an application into a copy of the engine, as `engine --pack <payload> <out>` does, for
builds whose engine is a program of another system: engine bytes, payload bytes, the payload's
size as 8 little-endian bytes, then the mark "WEMLOPAY"."""
import os
import sys

engine, payload, out = sys.argv[1:4]
with open(engine, "rb") as f:
    engine_bytes = f.read()
with open(payload, "rb") as f:
    payload_bytes = f.read()
tmp = out + ".tmp"
with open(tmp, "wb") as f:
    f.write(engine_bytes + payload_bytes + len(payload_bytes).to_bytes(8, "little") + b"WEMLOPAY")
os.chmod(tmp, 0o755)
os.replace(tmp, out)

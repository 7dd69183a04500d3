#!/usr/bin/env python3
"""Accepts TCP connections on loopback and never answers: a proxy that hangs."""
import os
import socket
import sys
import time

s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
tmp = sys.argv[1] + ".tmp"
with open(tmp, "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(tmp, sys.argv[1])
held = []
while True:
    c, _ = s.accept()
    held.append(c)

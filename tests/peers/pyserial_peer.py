#!/usr/bin/python3
"""A pyserial user's script: opens the port at 9600 8N1, by default as the
library does (claiming nothing), with --exclusive as serial.Serial(...,
exclusive=True) does (flock()), then reads and echoes what comes until it
is stopped. A port it cannot open ends it with the library's message.
    pyserial_peer.py [--exclusive] PORT"""
import sys

import serial

arguments = sys.argv[1:]
options = {}
if arguments and arguments[0] == "--exclusive":
    options["exclusive"] = True
    arguments = arguments[1:]
try:
    port = serial.Serial(arguments[0], 9600, **options)
except serial.SerialException as error:
    print(f"pyserial: {error}", flush=True)
    sys.exit(1)
print(f"pyserial: {port.name} open", flush=True)
while True:
    data = port.read(1)
    sys.stdout.write(data.hex() + " ")
    sys.stdout.flush()

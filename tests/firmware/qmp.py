# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A small client of QEMU's machine protocol (QMP) over a unix socket: what
the tests of the VX5310 device ask of a running machine (a screendump, a
property set on the card, the monitor's own commands)."""

import json
import socket
import time


class QmpError(Exception):
    pass


class Qmp:
    """One connection; QEMU must have been started with
    -qmp unix:PATH,server=on,wait=off."""

    def __init__(self, path, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._sock.connect(path)
                break
            except OSError:
                self._sock.close()
                if time.monotonic() > deadline:
                    raise QmpError("no QMP socket at %s within %.0f s" % (path, timeout))
                time.sleep(0.1)
        self._sock.settimeout(timeout)
        self._buffer = b""
        self._read()  # the greeting
        self.command("qmp_capabilities")

    def _read(self):
        while b"\n" not in self._buffer:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise QmpError("QEMU closed the QMP connection")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        """Runs a command; returns its "return" value, raises QmpError on "error"."""
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self._sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._read()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise QmpError("%s: %s" % (name, reply["error"].get("desc", reply["error"])))
            # an asynchronous event: not asked for

    def hmp(self, line):
        """A human monitor command; returns what it printed."""
        return self.command("human-monitor-command", **{"command-line": line})

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

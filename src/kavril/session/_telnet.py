"""The telnet protocol without I/O: bytes received go in, the data in them
and the replies to send come out; data to send is encoded for the wire.

The client answers every DO and WILL, for a server that waits for the
answers before it prints a login prompt (inetutils telnetd does). It takes
ECHO (the far end echoes), SUPPRESS-GO-AHEAD both ways and the far end's
BINARY, gives the window size (NAWS) and the terminal type (TTYPE), and
refuses the rest. Its own BINARY too: a server reads a binary client's CR LF
as two line ends (inetutils telnetd does), and a session's lines end in one. It answers
only when an option's state changes, and a refusal once per option: a far
end that repeats WILL until it gets DO cannot make the two loop.
"""

import re as _re
import struct as _struct

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BRK = 243
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31
_IS, _SEND = 0, 1

_LOCAL = frozenset({SGA, TTYPE, NAWS})  # what we agree to do (DO -> WILL)
_REMOTE = frozenset({BINARY, ECHO, SGA})  # what we let the far end do (WILL -> DO)
_BARE_CR = _re.compile(rb"\r(?!\n)")
_LONGEST_SB = 512  # bytes of a sub-negotiation kept; the rest of a longer one is dropped

# The receiver's states besides a pending verb (DO, DONT, WILL, WONT).
_DATA, _COMMAND, _SUB, _SUB_IAC = "data", "command", "sub", "sub-iac"


def _doubled(data):
    return data.replace(b"\xff", b"\xff\xff")


class _Telnet:
    def __init__(self, dimensions=(24, 80), term="vt100"):
        rows, cols = dimensions
        if not (0 <= rows <= 0xFFFF and 0 <= cols <= 0xFFFF):
            raise ValueError(f"dimensions must be (rows, columns) of at most 65535, not {dimensions!r}")
        self.dimensions = (rows, cols)
        try:
            self.term = term.encode("ascii")
        except (AttributeError, UnicodeEncodeError):
            raise ValueError(f"term must be an ASCII str, not {term!r}") from None
        self.local = set()  # options we do
        self.remote = set()  # options the far end does
        self._refused_local = set()
        self._refused_remote = set()
        self._state = _DATA
        self._sub = bytearray()
        self._cr = False  # the last data byte was a CR: a NUL after it goes

    def receive(self, data):
        """(the data in `data`, the replies to send), both bytes."""
        out, replies = bytearray(), bytearray()
        i, n = 0, len(data)
        while i < n:
            state = self._state
            if state is _DATA:
                j = data.find(b"\xff", i)
                end = n if j < 0 else j
                if end > i:
                    self._data(data[i:end], out)
                if j < 0:
                    break
                self._state = _COMMAND
                i = j + 1
                continue
            byte = data[i]
            i += 1
            if state is _COMMAND:
                self._state = _DATA
                if byte == IAC:
                    self._data(b"\xff", out)
                elif byte in (DO, DONT, WILL, WONT):
                    self._state = byte
                elif byte == SB:
                    self._state = _SUB
                    self._sub.clear()
                # NOP, GA, DM and the other commands carry nothing for the client
            elif state is _SUB:
                if byte == IAC:
                    self._state = _SUB_IAC
                elif len(self._sub) < _LONGEST_SB:
                    self._sub.append(byte)
            elif state is _SUB_IAC:
                if byte == IAC:
                    self._state = _SUB
                    if len(self._sub) < _LONGEST_SB:
                        self._sub.append(IAC)
                else:
                    self._state = _DATA
                    self._subnegotiation(replies)
                    if byte != SE:  # a far end that left out SE: this byte is a command's
                        self._state = _COMMAND
                        i -= 1
            else:
                self._state = _DATA
                self._negotiate(state, byte, replies)
        return bytes(out), bytes(replies)

    def _data(self, data, out):
        if BINARY not in self.remote:
            if self._cr and data[0] == 0:
                data = data[1:]
            # A CR that ends this part waits for its NUL in the next one.
            self._cr = data.endswith(b"\r")
            data = data.replace(b"\r\0", b"\r")
        out += data

    def _negotiate(self, verb, option, replies):
        reply = None
        if verb == DO:
            if option in _LOCAL:
                if option not in self.local:
                    self.local.add(option)
                    reply = WILL
            elif option not in self._refused_local:
                self._refused_local.add(option)
                reply = WONT
        elif verb == DONT:
            if option in self.local:
                self.local.discard(option)
                reply = WONT
        elif verb == WILL:
            if option in _REMOTE:
                if option not in self.remote:
                    self.remote.add(option)
                    reply = DO
            elif option not in self._refused_remote:
                self._refused_remote.add(option)
                reply = DONT
        elif option in self.remote:  # WONT
            self.remote.discard(option)
            reply = DONT
        if reply is not None:
            replies += bytes((IAC, reply, option))
            if reply == WILL and option == NAWS:
                replies += self.window()

    def _subnegotiation(self, replies):
        sub = self._sub
        if sub[:2] == bytes((TTYPE, _SEND)) and TTYPE in self.local:
            replies += bytes((IAC, SB, TTYPE, _IS)) + _doubled(self.term) + bytes((IAC, SE))

    def window(self):
        """SB NAWS with the dimensions: columns, then rows."""
        rows, cols = self.dimensions
        return bytes((IAC, SB, NAWS)) + _doubled(_struct.pack(">HH", cols, rows)) + bytes((IAC, SE))

    def encode(self, data):
        """Data for the wire: IAC doubled, a CR not followed by LF sent as
        CR NUL, which a far end reads as a bare CR."""
        data = _doubled(bytes(data))
        return _BARE_CR.sub(b"\r\0", data) if b"\r" in data else data

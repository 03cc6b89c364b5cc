"""Writes the fuzz target's seed inputs and dictionary.

    python fuzz/corpus.py SEEDS_DIR DICT_FILE

The seeds are the captures of tests/captures/, each behind a header of
watch_check.py (mode and plan) from a short list, so that the first round
already feeds both modes, both pattern sets and several chunkings; and a few
made here for what the captures lack: lines past the head in bytes and in
characters, backspaces, bad UTF-8. The dictionary holds the literal runs of
the pattern texts and the bytes that start terminal control.
"""

import hashlib
import pathlib
import re._constants as sre_constants
import re._parser as sre_parser
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import captures  # noqa: E402  (tests/)
import watch_check  # noqa: E402

# (mode, plan) put in front of the captures in turn.
HEADERS = [
    (0x00, b"\x00"),  # clean, core and host texts, all at once
    (0x01, b"\x01"),  # raw, a byte at a time
    (0x02, b"\x07\x0d\xf3"),  # core set, odd sizes, a reopen() of password
    (0x08, b"\x40\xf8\xfd\x03"),  # a user's pattern, an add(), an empty feed
    (0x03, b"\xe0"),  # raw core set, 1 KiB feeds
    (0x00, b"\x05\xf8\xf9\xfa\xfb\xfc\xf7"),  # every add(), a reopen() of no pattern
    (0x0A, b"\xfe\xff\x11"),  # bytearray and memoryview feeds
]

RUN = bytes([watch_check.RUN])
MADE = {
    # A line of 16 KiB of "x" (past the head) after a prompt, then a prompt.
    "long-bytes": (0x04, b"\x00", b"login: " + RUN + b"\x3fx" + b"\r\nPassword: \r\n$ "),
    # 5376 two-byte characters: past LINE_LIMIT characters, within the head.
    "long-characters": (0x04, b"\x61", b"Password: " + RUN + b"\x54\xc3\xa9" + b"\nrouter#"),
    # A prompt taken back by backspaces and written again, amid escapes.
    "backspaces": (0x00, b"\x03", b"\x1b[?2004huser@host:~$ pas\x08\x08\x08\x1b[Kpassword: \x07\r\r\n"),
    # Bad UTF-8 on a line and a character cut across feeds.
    "bad-utf8": (0x01, b"\x02", b"Pass\xffword: \xe2\x82\xac\xe2\x82\n% Bad passwords\n\xc3"),
    # An event at close() only: the last line ends in a character cut short,
    # which the line so far leaves out and close() replaces.
    "at-close": (0x00, b"\xfa\x00", b"ok\nWanted: \xc3"),
    # The texts whose guards give groups, one a line, raw.
    "groups": (0x03, b"\x00", b"Password for alice: \n% Bad secrets\nrommon 1 >\n"),
}

# The bytes that start or end terminal control, and line ends.
CONTROL = [b"\x1b[", b"\x1b]", b"\x1bP", b"\x1bX", b"\x1b^", b"\x1b_", b"\x1b\\", b"\x1b(B", b"\x1b[?2004h",
           b"\x1b[K", b"\x1b[0m", b"\x07", b"\x08", b"\x7f", b"\x00", b"\r\n", b"\r\r\n", b"\r",
           b"\xc3", b"\xe2\x82", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xff", RUN]
# libFuzzer's longest dictionary entry.
LONGEST = 64


def literal_runs(text):
    """The runs of literal characters in a pattern text, in its branches,
    groups, repeats and look-arounds alike."""
    runs, run = [], []

    def flush():
        if len(run) > 1:
            runs.append("".join(run))
        run.clear()

    def walk(tree):
        for op, argument in tree:
            if op is sre_constants.LITERAL:
                run.append(chr(argument))
                continue
            flush()
            visit(argument)
        flush()

    def visit(argument):
        if isinstance(argument, sre_parser.SubPattern):
            walk(argument)
        elif isinstance(argument, (tuple, list)):
            for item in argument:
                visit(item)

    walk(sre_parser.parse(text))
    return runs


def dictionary():
    """The dictionary's entries, as bytes."""
    texts = list(watch_check.CORE_AND_HOST.values()) + [p.pattern for p in watch_check.USER.values()]
    entries = {run.encode()[:LONGEST] for text in texts for run in literal_runs(text)}
    return sorted(entries) + CONTROL


def _quoted(entry):
    return "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else f"\\x{b:02x}" for b in entry)


def seeds():
    """{name: input} of the seed corpus."""
    out = {}
    fixtures = captures.load_all()
    for number, fixture in enumerate(fixtures):
        mode, plan = HEADERS[number % len(HEADERS)]
        out[fixture.name] = bytes([mode, len(plan) - 1]) + plan + fixture.output()
    for name, (mode, plan, output) in MADE.items():
        out[name] = bytes([mode, len(plan) - 1]) + plan + output
    return out


def main(seed_dir, dict_file):
    seed_dir = pathlib.Path(seed_dir)
    seed_dir.mkdir(parents=True, exist_ok=True)
    inputs = seeds()
    for name, data in inputs.items():
        # Named by content, as libFuzzer names its own.
        (seed_dir / f"{name}-{hashlib.sha1(data).hexdigest()[:12]}").write_bytes(data)
    entries = dictionary()
    pathlib.Path(dict_file).write_text("".join(f'"{_quoted(e)}"\n' for e in entries), encoding="ascii")
    print(f"corpus: {len(inputs)} seeds in {seed_dir}, {len(entries)} dictionary entries in {dict_file}")


if __name__ == "__main__":
    main(*sys.argv[1:])

import sys, subprocess, re
sys.path.insert(0, "bench")
import engine
def ir(tmp_path, body):
    script = tmp_path / "s.py"
    script.write_text('''
import sys
from kavril.watch import Watcher
from kavril import _search
data = open(sys.argv[1], "rb").read()
w = Watcher({**_search.CORE, **_search.HOST}, clean=%s)
chunks = [data[i:i+%d] for i in range(0, len(data), %d)]
''' % (body[0], body[2], body[2]) + body[1])
    out = tmp_path / "cg.out"
    r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, str(script), str(tmp_path / "mix")], capture_output=True, text=True)
    return int(re.search(r"Collected : (\d+)", r.stderr).group(1))

def test_p(tmp_path):
    (tmp_path / "mix").write_bytes(engine.session_mix(2_000_000))
    for size in (4096, 64):
        base = ir(tmp_path, ("True", "", size))
        for clean in ("True", "False"):
            n = ir(tmp_path, (clean, "for c in chunks: w.feed(c)\n", size))
            print(size, clean, "instructions per byte", (n - base) / 2_000_000, file=sys.stderr)

"""Times numpy and pyarrow.compute doing what each kernel case does, on the
same data and sizes, and prints one ratio table next to the kernels' own
figures (the TSV that bench_kernels --tsv wrote), then the cases that miss
their bar: every case below 1.0 of a peer, and every streaming case out of
cache slower than twice a memcpy of its input bytes.

Each family adds bench/kernel_peers/<family>.py defining

    PEERS = {"i64_sum": {"numpy": lambda rows: body, "pyarrow": lambda rows: body,
                         "notes": {"numpy": "how its rule differs"}}}

where each peer entry builds its inputs for `rows` rows and returns the timed
body, and "notes" (optional) says where a peer's rule differs from the
kernel's (sum order, overflow checks, result layout); such a peer is timed all
the same. Ratios above 1.0 mean the kernel is faster than the peer (or, for
the memcpy column, that it reads its input faster than memcpy copies it).
"""
import csv
import importlib
import importlib.util
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

PEER_NAMES = ("numpy", "pyarrow")
# A streaming kernel out of cache may take at most this many memcpy times.
MEMCPY_BAR = 2.0


def load_peers():
    peers = {}
    for path in sorted(HERE.glob("*.py")):
        # run.py and the data modules (*_data.py) hold no peers.
        if path.name == "run.py" or path.stem.endswith("_data") or path.name.startswith("_"):
            continue
        spec = importlib.util.spec_from_file_location(f"kernel_peers_{path.stem}", path)
        mod = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(mod)
        except ModuleNotFoundError as e:  # without numpy no peer file loads; the table still prints
            if (e.name or "").split(".")[0] not in PEER_NAMES:
                raise
            continue
        for name, table in getattr(mod, "PEERS", {}).items():
            if name in peers:
                raise SystemExit(f"{path.name}: case {name} has peers in two files")
            peers[name] = table
    return peers


def best_ns(body, budget_s, min_runs):
    """Best time of one call of body in ns, over at least `min_runs` runs (two
    when a single run outlasts the budget) and about `budget_s` seconds."""
    body()
    best = float("inf")
    start = time.perf_counter()
    runs = 0
    while True:
        batch = 1
        while True:
            t0 = time.perf_counter_ns()
            for _ in range(batch):
                body()
            ns = time.perf_counter_ns() - t0
            if ns > 200_000 or batch >= 4096:
                break
            batch *= 4
        best = min(best, ns / batch)
        runs += 1
        if runs >= min(min_runs, 2 if ns > budget_s * 1e9 else min_runs) and time.perf_counter() - start > budget_s:
            return best


def ratio_cell(num, den):
    """num / den as a table cell; a time that the TSV rounds to 0.0000 has none."""
    return f"{num / den:>8.2f}" if den > 0 else f"{'-':>8}"


def note_text(notes):
    return "; ".join(f"{peer}: {text}" for peer, text in notes.items())


def main():
    if len(sys.argv) != 2:
        print("usage: run.py KERNELS.tsv", file=sys.stderr)
        return 2
    with open(sys.argv[1], newline="") as f:
        ours = list(csv.DictReader(f, delimiter="\t"))
    peers = load_peers()
    # A peer that is not installed is left out: the table still shows the
    # kernels, memcpy and the other peer.
    present, versions = set(), []
    for peer in PEER_NAMES:
        try:
            versions.append(f"{peer} {importlib.import_module(peer).__version__}")
            present.add(peer)
        except ImportError:
            versions.append(f"{peer} missing")
    versions = ", ".join(versions)

    head = (f"{'kernel':<28} {'size':<4} {'rows':>9} {'ns/row':>9} {'memcpy':>8} {'x memcpy':>8} "
            f"{'numpy':>9} {'x numpy':>8} {'pyarrow':>9} {'x arrow':>8}  note")
    print(f"kernel ratios ({versions}); ns per row; x = peer (or memcpy) time / kernel time, "
          f"above 1.0 the kernel is faster")
    print(head)
    print("-" * len(head))
    below_peer, beyond_memcpy, untimed = [], [], []
    with_peer = set()
    for row in ours:
        name, size, rows = row["name"], row["size"], int(row["rows"])
        ns = float(row["ns_per_row"])
        mc = float(row["memcpy_ns_per_row"])
        table = peers.get(name, {})
        notes = table.get("notes", {})
        cells = [f"{name:<28} {size:<4} {rows:>9} {ns:>9.3f} {mc:>8.3f} {ratio_cell(mc, ns)}"]
        if ns <= 0:
            untimed.append((name, size))
        if size == "out" and row.get("streaming") == "1" and ns > MEMCPY_BAR * mc:
            beyond_memcpy.append((name, f"{ns / mc:5.2f}x memcpy" if mc > 0 else "memcpy at 0.0000 ns/row"))
        # In cache a run is microseconds; out of cache it reads tens of megabytes.
        budget, min_runs = (0.1, 3) if size == "out" else (0.03, 5)
        failed = []
        for peer in PEER_NAMES:
            make = table.get(peer) if peer in present else None
            if make is None:
                cells.append(f"{'-':>9} {'-':>8}")
                continue
            with_peer.add(name)
            try:
                pns = best_ns(make(rows), budget, min_runs) / rows
            except Exception as e:  # a peer that cannot do it is shown, not fatal
                cells.append(f"{'n/a':>9} {'':>8}")
                failed.append(f"{peer} failed: {type(e).__name__}")
                continue
            cells.append(f"{pns:>9.3f} {ratio_cell(pns, ns)}")
            if pns < ns:
                below_peer.append((name, size, peer, pns / ns, notes.get(peer)))
        note = note_text(notes)
        if failed:
            note = "; ".join(failed + ([note] if note else []))
        print(" ".join(cells) + (f"  {note}" if note else ""), flush=True)

    cases = {row["name"] for row in ours}
    print()
    print(f"{len(cases)} cases, {len(with_peer & cases)} of them beside at least one peer")
    exact = [b for b in below_peer if b[4] is None]
    differing = [b for b in below_peer if b[4] is not None]
    print(f"\nbelow 1.0 of a peer computing the same thing ({len(exact)}):")
    for name, size, peer, ratio, _ in exact:
        print(f"  {name:<28} {size:<4} {peer:<8} {ratio:5.2f}")
    print(f"\nbelow 1.0 of a peer whose rule differs ({len(differing)}):")
    for name, size, peer, ratio, note in differing:
        print(f"  {name:<28} {size:<4} {peer:<8} {ratio:5.2f}  ({note})")
    print(f"\nstreaming out of cache beyond {MEMCPY_BAR:g}x memcpy of the input bytes ({len(beyond_memcpy)}):")
    for name, times in beyond_memcpy:
        print(f"  {name:<28} {times}")
    # The TSV gives ns per row to 4 decimals: a kernel that stops within the
    # first rows of its case's data shows 0.0000, and has no ratios.
    print(f"\ntimed at 0.0000 ns/row, without ratios: its data lets the kernel stop early ({len(untimed)}):")
    for name, size in untimed:
        print(f"  {name:<28} {size}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Times numpy and pyarrow.compute doing what each kernel case does, on the
same data and sizes, and prints one ratio table next to the kernels' own
figures (the TSV that bench_kernels --tsv wrote).

Each family adds bench/kernel_peers/<family>.py defining

    PEERS = {"i64_sum": {"numpy": lambda rows: body, "pyarrow": lambda rows: body}}

where each entry builds its inputs for `rows` rows and returns the timed body.
Ratios above 1.0 mean the kernel is faster than the peer (or, for the memcpy
column, that it reads its input faster than memcpy copies it).
"""
import csv
import importlib.util
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def load_peers():
    peers = {}
    for path in sorted(HERE.glob("*.py")):
        if path.name in ("run.py", "peer_data.py") or path.name.startswith("_"):
            continue
        spec = importlib.util.spec_from_file_location(f"kernel_peers_{path.stem}", path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        for name, table in getattr(mod, "PEERS", {}).items():
            peers.setdefault(name, {}).update(table)
    return peers


def best_ns(body, budget_s, min_runs):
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
        if runs >= min_runs and time.perf_counter() - start > budget_s:
            return best


def main():
    if len(sys.argv) != 2:
        print("usage: run.py KERNELS.tsv", file=sys.stderr)
        return 2
    with open(sys.argv[1], newline="") as f:
        ours = list(csv.DictReader(f, delimiter="\t"))
    peers = load_peers()
    try:
        import numpy
        import pyarrow
        versions = f"numpy {numpy.__version__}, pyarrow {pyarrow.__version__}"
    except ImportError as e:  # the table still shows the kernels and memcpy
        versions = f"peer missing: {e}"

    head = (f"{'kernel':<26} {'size':<4} {'rows':>9} {'ns/row':>9} {'x memcpy':>8} "
            f"{'numpy':>9} {'x numpy':>8} {'pyarrow':>9} {'x arrow':>8}")
    print(f"kernel ratios ({versions}); x = peer time / kernel time, above 1.0 the kernel is faster")
    print(head)
    print("-" * len(head))
    for row in ours:
        name, size, rows = row["name"], row["size"], int(row["rows"])
        ns = float(row["ns_per_row"])
        mc = float(row["memcpy_ns_per_row"])
        cells = [f"{name:<26} {size:<4} {rows:>9} {ns:>9.3f} {mc / ns:>8.2f}"]
        budget, min_runs = (0.5, 5) if size == "out" else (0.2, 20)
        for peer in ("numpy", "pyarrow"):
            make = peers.get(name, {}).get(peer)
            if make is None:
                cells.append(f"{'-':>9} {'-':>8}")
                continue
            try:
                pns = best_ns(make(rows), budget, min_runs) / rows
                cells.append(f"{pns:>9.3f} {pns / ns:>8.2f}")
            except Exception as e:  # a peer that cannot do it is shown, not fatal
                cells.append(f"{'n/a':>9} {'':>8}  ({type(e).__name__})")
        print(" ".join(cells), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

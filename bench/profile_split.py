"""Where a process's CPU goes, from `perf report --stdio --no-children --sort dso,sym -g none`
on standard input: the share of samples in the kernel, memory allocation, locks, copies, the
JSON of notifications and the rest (the rest's heaviest symbols listed)."""
import re
import sys

KINDS = [
    ("allocation", re.compile(r"malloc|free|operator new|operator delete|_int_|tcache|aligned_alloc|memalign|realloc|calloc|sysmalloc|unlink_chunk")),
    ("locks", re.compile(r"pthread_mutex|__lll_|pthread_cond|pthread_spin|futex|pthread_rwlock|std::mutex")),
    ("copies", re.compile(r"memcpy|memmove|__memset|memset")),
    ("JSON", re.compile(r"nlohmann|json|kelvo::protocol::", re.I)),  # the notifications' lines
]
LINE = re.compile(r"^\s*([\d.]+)%\s+(\S+)\s+\[([.k])\]\s+(.*)$")

totals = {}
rest = {}
for line in sys.stdin:
    m = LINE.match(line)
    if not m:
        continue
    share, dso, mode, sym = float(m.group(1)), m.group(2), m.group(3), m.group(4).strip()
    if mode == "k" or "kernel" in dso:
        kind = "kernel"
    else:
        kind = next((k for k, r in KINDS if r.search(sym)), "rest")
    totals[kind] = totals.get(kind, 0.0) + share
    if kind == "rest":
        rest[sym] = rest.get(sym, 0.0) + share
for kind in ["kernel", "allocation", "locks", "copies", "JSON", "rest"]:
    print("  %-10s %5.1f%%" % (kind, totals.get(kind, 0.0)))
for sym, share in sorted(rest.items(), key=lambda kv: -kv[1])[:int(sys.argv[1]) if len(sys.argv) > 1 else 12]:
    print("    %5.1f%%  %s" % (share, sym[:110]))

"""An allocation-heavy Python program for the allocator comparison.

It builds records as dicts of strings, lists and tuples, serialises them to
JSON and back, sorts and groups them, grows byte buffers piece by piece and
drops everything between rounds, so the interpreter allocates and frees
objects of every size from a few bytes to several MiB. The work is fixed by
the seed and the round count (the first argument), and the program prints a
checksum of what it computed.
"""
import json
import random
import sys


def make_record(rng, i):
    name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 24)))
    return {
        "id": i,
        "name": name,
        "tags": [name[: rng.randint(1, len(name))] for _ in range(rng.randint(0, 8))],
        "point": (rng.random(), rng.random()),
        "history": list(range(rng.randint(0, 40))),
        "note": name * rng.randint(1, 30),
    }


def one_round(rng, n):
    records = [make_record(rng, i) for i in range(n)]
    text = json.dumps(records)
    back = json.loads(text)
    back.sort(key=lambda r: (r["name"], r["id"]))
    groups = {}
    for r in back:
        groups.setdefault(r["name"][:2], []).append(r)
    words = {}
    for r in back:
        for t in r["tags"]:
            words[t] = words.get(t, 0) + len(r["note"])
    buffers = [bytearray() for _ in range(64)]
    for k in range(n * 4):
        buffers[k % 64] += bytes(rng.randint(1, 300))
    blob = b"".join(bytes(b) for b in buffers)
    squares = {i: str(i * i) for i in range(n * 4)}
    total = len(text) + len(groups) + len(words) + len(blob) + len(squares)
    total += sum(len(v) for v in squares.values() if v.endswith("1"))
    return total


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    rng = random.Random(20240601)
    checksum = 0
    for _ in range(rounds):
        checksum = (checksum * 31 + one_round(rng, 6000)) % (1 << 61)
    print(checksum)


main()

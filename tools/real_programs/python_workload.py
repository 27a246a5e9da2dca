"""Builds and drops large dicts, lists and strings, and prints digests of
what it built: the same on any sound allocator."""
import hashlib
import json


def main():
    digest = hashlib.sha256()
    for round_no in range(6):
        table = {f"key-{i * 7919 % 1000003}": [i] * (i % 13) for i in range(300000)}
        text = "".join(f"{k}={len(v)};" for k, v in sorted(table.items())[:100000])
        words = text.split(";")
        words.sort(key=lambda w: (len(w), w))
        blob = json.dumps({"round": round_no, "words": words[::97]})
        nested = [list(range(i % 50)) for i in range(100000)]
        digest.update(blob.encode())
        digest.update(str(sum(map(len, nested))).encode())
        print(round_no, len(table), len(text), len(words), len(blob))
        del table, text, words, blob, nested
    print(digest.hexdigest())


main()

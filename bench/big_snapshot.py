"""Opens a collection whose docs.json is larger than one JSON parse can take (4 GiB): a few
documents with long string fields, written directly as JSON text. Prints the open time and the
process's peak resident memory, checks count() and one get(), and removes the directory.

    python bench/big_snapshot.py [--dir /work] [--docs 65] [--field-mib 64]
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

import nimb_native as nimb

GIB = 1 << 30
MIB = 1 << 20


def field_text(i, length):
    """A long ASCII text whose last eight characters name the document, so a get() is checked
    against the right one."""
    return "x" * (length - 8) + f"{i:08d}"


def write_docs_json(path, n_docs, field_len):
    # The text the engine writes (pretty form), produced a mebibyte at a time.
    filler = b"x" * MIB
    with open(path, "wb") as f:
        f.write(b"[\n")
        for i in range(n_docs):
            f.write(b'  {\n    "id": "d%d",\n    "score": null,\n    "vectors": {},\n'
                    b'    "fields": {\n      "text": "' % i)
            remaining = field_len - 8
            while remaining > 0:
                step = min(remaining, MIB)
                f.write(filler[:step])
                remaining -= step
            f.write(b'%08d"\n    }\n  }' % i)
            f.write(b",\n" if i + 1 < n_docs else b"\n")
        f.write(b"]\n")
    return os.path.getsize(path)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", default="/work", help="where the temporary collection goes")
    parser.add_argument("--docs", type=int, default=65)
    parser.add_argument("--field-mib", type=int, default=64)
    args = parser.parse_args()
    field_len = args.field_mib * MIB
    need = args.docs * (field_len + 256)
    free = shutil.disk_usage(args.dir).free
    if free < need + GIB:
        sys.exit(f"not enough disk under {args.dir}: {free / GIB:.1f} GiB free, "
                 f"{(need + GIB) / GIB:.1f} GiB needed")

    root = tempfile.mkdtemp(prefix="nimb-big-", dir=args.dir)
    try:
        path = os.path.join(root, "c")
        schema = nimb.CollectionSchema(
            "big", fields=[nimb.FieldSchema("text", nimb.DataType.STRING)], vectors=[])
        c = nimb.create_and_open(path, schema)  # writes schema.json and the manifest
        del c
        t0 = time.perf_counter()
        size = write_docs_json(os.path.join(path, "docs.json"), args.docs, field_len)
        print(f"docs.json: {size:,} bytes ({size / GIB:.3f} GiB), {args.docs} documents, "
              f"written in {time.perf_counter() - t0:.1f} s")
        assert size > 4 * GIB, "the snapshot must exceed what one parse can take"
        os.sync()  # the open is not timed against the write-back of the file

        rss_before = peak_rss_mib()
        cpu0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        c = nimb.open(path)
        opened = time.perf_counter() - t0
        cpu1 = resource.getrusage(resource.RUSAGE_SELF)
        peak = peak_rss_mib()

        assert c.count() == args.docs, c.count()
        last = args.docs - 1
        doc = c.get(f"d{last}")
        assert doc is not None and doc.fields["text"] == field_text(last, field_len)
        print(f"open: {opened:.2f} s (CPU: user {cpu1.ru_utime - cpu0.ru_utime:.2f} s, "
              f"system {cpu1.ru_stime - cpu0.ru_stime:.2f} s); count() = {c.count()}; "
              f"get(d{last}) checked")
        print(f"peak RSS: {peak:,.0f} MiB (before open {rss_before:,.0f} MiB; "
              f"the documents themselves hold {args.docs * field_len / MIB:,.0f} MiB)")
        del c
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

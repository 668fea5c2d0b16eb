"""Semantic search over the docstrings of the Python standard library.

The docstrings are read from the installed interpreter at run time. Each one becomes a
vector built with numpy alone: TF-IDF weights of its stemmed words (rare words count more),
reduced to the 256 strongest topics of the corpus (latent semantic analysis) and
L2-normalised, so an inner-product search ranks docstrings by cosine similarity to a
question put through the same steps.

    python examples/stdlib_search.py                  # every docstring, temporary collection
    python examples/stdlib_search.py --limit 300      # an even sample of 300 docstrings
    python examples/stdlib_search.py --path /tmp/docs # keep the collection afterwards
"""

import argparse
import importlib
import inspect
import math
import re
import shutil
import tempfile
from collections import Counter

import numpy as np

import nimb_native as nimb

MODULES = [
    "argparse", "base64", "bz2", "calendar", "configparser", "copy", "csv", "datetime",
    "difflib", "email.message", "email.parser", "email.utils", "filecmp", "fileinput",
    "fnmatch", "fractions", "ftplib", "getpass", "gettext", "glob", "gzip", "heapq", "hmac",
    "html.parser", "http.client", "http.cookies", "imaplib", "ipaddress", "json", "locale",
    "logging", "lzma", "mimetypes", "netrc", "pathlib", "poplib", "pprint", "queue",
    "random", "sched", "secrets", "shlex", "shutil", "smtplib", "socketserver",
    "statistics", "string", "subprocess", "tarfile", "tempfile", "textwrap", "threading",
    "urllib.parse", "urllib.request", "uuid", "wave", "webbrowser", "zipapp", "zipfile",
]
QUERIES = [
    ("parse a date from a string", None),
    ("read a compressed file", None),
    ("send an email", None),
    ("read a compressed file", "zipfile"),
    ("parse a date from a string", "email.utils"),
]
DIM = 256           # topics kept: each docstring becomes a point in a 256-dimensional space
BATCH = 256
STOPWORDS = set("a an and are as at be by for from if in is it its of on or that the this "
                "to with will not none return returns true false".split())


def docstrings():
    """Yields (module, qualified name, docstring) for each module, and the public classes,
    functions and methods it defines, that carries its own docstring."""
    for module_name in MODULES:
        try:
            module = importlib.import_module(module_name)
        except Exception:  # absent from, or broken on, this interpreter
            continue
        objects = [(module_name, module)]
        for name, obj in sorted(vars(module).items()):
            # Names imported from elsewhere would index the same docstring twice.
            if name.startswith("_") or getattr(obj, "__module__", None) != module_name:
                continue
            if inspect.isclass(obj):
                objects.append((f"{module_name}.{name}", obj))
                objects += [(f"{module_name}.{name}.{attr}", member)
                            for attr, member in sorted(vars(obj).items())
                            if not attr.startswith("_") and inspect.isfunction(member)]
            elif inspect.isfunction(obj):
                objects.append((f"{module_name}.{name}", obj))
        for qualified, obj in objects:
            doc = obj.__doc__
            if isinstance(doc, str) and doc.strip():
                yield module_name, qualified, inspect.cleandoc(doc)


def stem(word):
    """A crude suffix stripper, enough for "parse", "parsing" and "parsed" to meet."""
    for suffix in ("ation", "ion", "ing", "ed", "es", "s"):
        if word.endswith(suffix) and len(word) - len(suffix) >= 3:
            word = word[: -len(suffix)]
            break
    return word[:-1] if word.endswith("e") and len(word) > 3 else word


def tokens(text):
    # Identifiers such as "parsedate_to_datetime" or "readFile" contribute their parts.
    text = re.sub(r"([a-z])([A-Z])", r"\1 \2", text).replace("_", " ").lower()
    return [stem(w) for w in re.findall(r"[a-z]+", text) if w not in STOPWORDS]


def summary(doc):
    """The first sentence of the docstring's first paragraph, cut to 80 characters."""
    paragraph = " ".join(doc.split("\n\n")[0].split())
    sentence = paragraph.split(". ")[0]
    return sentence if len(sentence) <= 80 else sentence[:77] + "..."


def unit(vec):
    norm = np.linalg.norm(vec)
    return vec / norm if norm else vec


class Embedder:
    """TF-IDF weights over the corpus vocabulary, projected onto the DIM strongest topics of
    the corpus (latent semantic analysis). A docstring can then sit near a question it shares
    no word with, when its words keep company with the question's words elsewhere."""

    def __init__(self, texts):
        counts = [Counter(tokens(text)) for text in texts]
        df = Counter(token for c in counts for token in c)
        self.vocab = {token: i for i, token in enumerate(sorted(df))}
        self.idf = np.array([math.log((1 + len(texts)) / (1 + df[t])) + 1 for t in self.vocab],
                            dtype=np.float32)
        weights = np.stack([self.tfidf(c) for c in counts])
        # The topics are the weights' leading right singular vectors. They are derived from
        # the eigenvectors of the documents' Gram matrix, much cheaper than a full SVD when
        # the vocabulary outnumbers the documents.
        eigval, eigvec = np.linalg.eigh(weights @ weights.T)
        keep = np.argsort(-eigval, kind="stable")[:DIM]
        keep = keep[eigval[keep] > 1e-6]
        topics = (eigvec[:, keep].T @ weights) / np.sqrt(eigval[keep])[:, None]
        # A corpus with fewer topics than DIM leaves the remaining dimensions at zero.
        self.projection = np.zeros((len(self.vocab), DIM), dtype=np.float32)
        self.projection[:, :len(keep)] = topics.T

    def tfidf(self, counts):
        vec = np.zeros(len(self.vocab), dtype=np.float32)
        for token, count in counts.items():
            if token in self.vocab:  # a word no docstring uses cannot help the ranking
                vec[self.vocab[token]] = (1 + math.log(count)) * self.idf[self.vocab[token]]
        return unit(vec)

    def __call__(self, text):
        return unit(self.tfidf(Counter(tokens(text))) @ self.projection)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, help="index an even sample of N docstrings")
    parser.add_argument("--path", help="collection directory (default: a temporary one)")
    args = parser.parse_args()

    entries = list(docstrings())
    if args.limit and args.limit < len(entries):
        step = len(entries) / args.limit
        entries = [entries[int(i * step)] for i in range(args.limit)]
    # The name is part of the text: "gzip.open" says as much as its docstring does.
    texts = [f"{name} {doc}" for _, name, doc in entries]
    embed = Embedder(texts)
    print(f"{len(entries)} docstrings from {len({m for m, _, _ in entries})} modules")

    workdir = None if args.path else tempfile.mkdtemp(prefix="nimb-stdlib-")
    try:
        search(args.path or f"{workdir}/stdlib", entries, texts, embed)
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


def search(path, entries, texts, embed):
    schema = nimb.CollectionSchema(
        "stdlib",
        fields=[nimb.FieldSchema("module", nimb.DataType.STRING),
                nimb.FieldSchema("name", nimb.DataType.STRING),
                nimb.FieldSchema("summary", nimb.DataType.STRING)],
        vectors=[nimb.VectorSchema("embedding", nimb.DataType.VECTOR_FP32, DIM,
                                   index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))],
    )
    collection = nimb.create_and_open(path, schema, durability_mode="manual")
    for start in range(0, len(entries), BATCH):
        docs = [nimb.Doc(str(i), vectors={"embedding": embed(texts[i])},
                         fields={"module": module, "name": name,
                                 "summary": summary(doc)})
                for i, (module, name, doc) in enumerate(entries[start:start + BATCH], start)]
        status = collection.insert(docs)
        if not status.ok():
            raise SystemExit(f"insert failed: {status.message}")
    collection.flush()

    for question, module in QUERIES:
        where = f"module = '{module}'" if module else None
        print(f"\n{question!r}" + (f"  [{where}]" if where else ""))
        hits = collection.query(nimb.Query("embedding", vector=embed(question)), topk=5,
                                filter=where, output_fields=["module", "name", "summary"])
        for hit in hits:
            print(f"  {hit.score:.3f}  {hit.field('module'):<14} {hit.field('name'):<40} "
                  f"{hit.field('summary')}")
        if not hits:
            print("  (no hits)")


if __name__ == "__main__":
    main()

"""Tables of results: markdown for the terminal and bench/results/, a PNG plot per table, and
the same figures as JSON."""

import datetime
import json
import math
import os
import pathlib
import platform
from dataclasses import dataclass, field

from .timing import Summary

RESULTS = pathlib.Path(__file__).resolve().parents[1] / "results"


@dataclass
class Table:
    title: str
    key_columns: list           # labels of the row key, e.g. ["side", "batch"]
    metric_columns: list        # (label, unit, higher_is_better)
    rows: list = field(default_factory=list)  # (key tuple, {label: Summary | str})
    notes: list = field(default_factory=list)
    headline: str = ""          # the metric label the ratio to nimb is computed on
    reference: str = "nimb"     # first key of the rows the ratio column compares against
    plotter: object = None      # plotter(table, path) -> bool: a plot of its own, not the bars

    def add(self, key, values):
        self.rows.append((tuple(key), values))


def fmt(value, unit):
    if isinstance(value, str):
        return value
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "—"
    if isinstance(value, Summary):
        if value.minimum == value.maximum:
            return fmt(value.median, unit)
        return f"{fmt(value.median, unit)} ({fmt(value.minimum, unit)}–{fmt(value.maximum, unit)})"
    if unit == "ms":
        return f"{value * 1e3:.2f}"
    if unit == "µs":
        return f"{value * 1e6:,.0f}"
    if unit == "MB":
        return f"{value / 1e6:.1f}"
    if unit == "x":
        return ratio_text(value)
    if unit == "fraction":
        return f"{value:.3f}"  # a recall near a threshold needs the third decimal
    if unit == "s" and abs(value) < 1:
        return f"{value:.3f}"  # to the millisecond
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.2f}"


def ratio_text(r):
    """Two decimals; two significant digits below 0.1, which two decimals would round away."""
    return f"{r:.2f}" if r >= 0.1 or r == 0 else f"{r:.2g}"


def ratio_to_nimb(table, key, values):
    """How many times better the reference row's headline figure is than this row's (above 1:
    the reference leads), against the row whose first key is table.reference ("nimb" unless
    a table compares nimb with itself) and whose other keys are this row's."""
    label, unit, higher = next(m for m in table.metric_columns if m[0] == table.headline)
    mine = values.get(label)
    ref = next((v for k, v in table.rows if k[0] == table.reference and k[1:] == key[1:]), None)
    theirs = ref.get(label) if ref else None
    if not isinstance(mine, Summary) or not isinstance(theirs, Summary):
        return "—"
    if mine.median <= 0 or theirs.median <= 0:
        return "—"
    return ratio_text(theirs.median / mine.median if higher else mine.median / theirs.median)


def to_markdown(table):
    head = table.key_columns + [f"{label} ({unit})" if unit not in ("", "x", "fraction") else label
                                for label, unit, _ in table.metric_columns]
    if table.headline:
        head.append(f"{table.reference} vs this ({table.headline})")
    lines = [f"### {table.title}", "", "| " + " | ".join(head) + " |",
             "|" + "---|" * len(table.key_columns) + "---:|" * (len(head) - len(table.key_columns))]
    for key, values in table.rows:
        cells = [str(k) for k in key]
        for label, unit, _ in table.metric_columns:
            cells.append(fmt(values.get(label), unit))
        if table.headline:
            cells.append(ratio_to_nimb(table, key, values))
        lines.append("| " + " | ".join(cells) + " |")
    if table.notes:
        lines.append("")
        lines.extend(f"- {n}" for n in table.notes)
    return "\n".join(lines) + "\n"


def machine_header(versions):
    lines = [f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} on {platform.machine()}, "
             f"{os.cpu_count()} cores, Python {platform.python_version()}.", "",
             "| peer | version |", "|---|---|"]
    lines += [f"| {name} | {v} |" for name, v in versions.items()]
    lines.append("")
    lines.append("Figures are medians over repeated runs with (minimum–maximum); the last "
                 "column is how many times better nimb's figure is than this row's (above 1: "
                 "nimb leads).")
    return "\n".join(lines) + "\n"


def plot(table, path):
    """A bar chart of the headline metric per row; skipped when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    label, unit, higher = next(m for m in table.metric_columns if m[0] == table.headline)
    names, values, errs = [], [], []
    for key, row in table.rows:
        s = row.get(label)
        if isinstance(s, Summary):
            names.append(" / ".join(str(k) for k in key))
            scale = {"ms": 1e3, "µs": 1e6, "MB": 1e-6}.get(unit, 1)
            values.append(s.median * scale)
            errs.append([(s.median - s.minimum) * scale, (s.maximum - s.median) * scale])
    if not names:
        return False
    fig, ax = plt.subplots(figsize=(9, 0.35 * len(names) + 1.5))
    colors = ["tab:orange" if n.startswith("nimb") else "tab:blue" for n in names]
    ax.barh(names, values, xerr=list(zip(*errs)) if errs else None, color=colors)
    ax.invert_yaxis()
    ax.set_xlabel(f"{label} ({unit}, {'higher' if higher else 'lower'} is better)")
    ax.set_title(table.title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def to_json(table):
    """The table as plain data: each row's key and values, a Summary as its median, minimum,
    maximum and 99th percentile."""
    def value(v):
        if isinstance(v, Summary):
            return {"median": v.median, "min": v.minimum, "max": v.maximum, "p99": v.p99}
        if isinstance(v, float) and math.isnan(v):
            return None
        return v

    units = {label: unit for label, unit, _ in table.metric_columns}
    return {"title": table.title, "key_columns": table.key_columns, "units": units,
            "headline": table.headline, "reference": table.reference, "notes": table.notes,
            "rows": [{"key": list(key), "values": {k: value(v) for k, v in values.items()}}
                     for key, values in table.rows]}


def write_results(tables, versions, stem="latest"):
    RESULTS.mkdir(exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    parts = ["# Benchmark results", "", machine_header(versions)]
    for i, table in enumerate(tables):
        parts.append(to_markdown(table))
        png = f"{stem}-{i + 1}.png"
        draw = table.plotter or (plot if table.headline else None)
        if draw and draw(table, RESULTS / png):
            parts.append(f"![{table.title}]({png})\n")
    text = "\n".join(parts)
    (RESULTS / f"{stem}.md").write_text(text)
    meta = {"run": datetime.datetime.now().isoformat(timespec="seconds"),
            "machine": f"{platform.machine()}, {os.cpu_count()} cores, "
                       f"Python {platform.python_version()}", "versions": versions}
    (RESULTS / f"{stem}.json").write_text(
        json.dumps({"meta": meta, "tables": [to_json(t) for t in tables]}, indent=1) + "\n")
    (RESULTS / f"run-{stamp}.md").write_text(text)
    return RESULTS / f"{stem}.md"


def run_standalone(ctx, tables_of, out=""):
    """A workload run as a script of its own: prints the tables tables_of(ctx) returns, writes
    them to bench/results/OUT.md when out is given, and cleans the context up whatever happens."""
    try:
        tables = tables_of(ctx)
        for table in tables:
            print(to_markdown(table))
        if out:
            print(f"written: {write_results(tables, ctx.versions, stem=out)}")
    finally:
        ctx.cleanup()

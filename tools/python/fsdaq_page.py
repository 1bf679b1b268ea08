"""The fleet at a glance: a static HTML page (no server, no script) with a
row per board, a coverage strip shaded by the share of the records a board
should have written, and per board and day a quick look at its spectra.

Everything is read through the archive reader: times from the record
indexes, spectra a chunk at a time, so a page over a year of boards costs
what its pictures show, not the archive's size.
"""

import datetime as dt
import html
import os

import numpy as np

import fsdaq_archive as arc

DAY_MS = 86400000
# A record stamped this long after the page is made tells a clock ahead.
AHEAD_MS = 3600e3
# A record stamped before this tells a clock behind: no board of this
# version recorded earlier, and the daemon refuses a GPS date before its
# build. What puts a board there is a receiver's week-number rollover
# (1024 weeks, 19.6 years back) or a clock never set (1970, 2000).
BEHIND_BEFORE_MS = float(dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc).timestamp() * 1000)
WATERFALL_ROWS = 288  # time bins of a day's quick look: 5 minutes each


# Bin lengths a strip may use: whole minutes that common sampling intervals
# divide, so that a board keeping its cadence fills every bin alike.
BINS_MS = [m * 60000.0 for m in (10, 20, 30, 60, 120, 240, 360, 720, 1440)]


def _day_ms(text):
    try:
        return dt.datetime.strptime(text, "%Y-%m-%d").replace(tzinfo=dt.timezone.utc).timestamp() * 1000
    except (TypeError, ValueError):
        return None


def clock_behind(runs):
    """Words for records stamped before their run's software was built
    (before 2020 where the run does not say), or None."""
    worst = None
    for run in runs:
        if not run.n or not np.isfinite(run.lowest_ms):
            continue
        built = _day_ms(run.meta.get("build_date"))
        floor = max(BEHIND_BEFORE_MS, built or 0)
        if run.lowest_ms < floor and (worst is None or run.lowest_ms < worst[0]):
            worst = (run.lowest_ms, run.meta.get("build_date") if built and built > BEHIND_BEFORE_MS else None)
    if worst is None:
        return None
    before = f"before its fsdaq was built ({worst[1]})" if worst[1] else "before 2020"
    return f"records stamped from {arc._utc_text(worst[0])}, {before}"


def clock_unset(runs):
    """Words for a run recorded on a clock GPS did not set, or None."""
    for run in runs:
        outcome = run.meta.get("clock_outcome")
        if run.n and outcome in ("not set", "refused"):
            return f"not set from GPS for {os.path.basename(run.path)} ({outcome})"
    return None


def bin_for(span_ms, most=400):
    """The shortest of BINS_MS that cuts `span_ms` into at most `most` bins."""
    return next((b for b in BINS_MS if span_ms / b <= most), BINS_MS[-1])


def _plt():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def cadence_ms(selection, times):
    """Milliseconds between records a board should keep: its settings'
    MinSI, or the typical integration time where the device exposes longer.
    Only a run that names no MinSI is judged by the typical gap between its
    records (which would call a board losing every other record whole)."""
    set_si = [r.meta.get("min_si_ms") for r, _ in selection.picked if r.meta.get("min_si_ms")]
    if set_si:
        integration = selection.integration().astype("f8")
        integration = integration[integration > 0]
        return max([max(set_si)] + ([float(np.median(integration))] if integration.size else []))
    gaps = np.diff(np.sort(times))
    gaps = gaps[gaps > 0]
    return float(np.median(gaps)) if gaps.size else None


def coverage_fractions(board_dir, start_ms, end_ms, bin_ms):
    """Per bin of [start, end): the records the board wrote over those it
    should have (1 is every one, 0 none), and the cadence that was expected."""
    sel = arc.Selection(board_dir, start_ms, end_ms)
    t = sel.times()
    t = t[np.isfinite(t)]
    bins = int(np.ceil((end_ms - start_ms) / bin_ms))
    counts = np.bincount(((t - start_ms) // bin_ms).astype(np.int64), minlength=bins)[:bins] if t.size else \
        np.zeros(bins, dtype=np.int64)
    cadence = cadence_ms(sel, t)
    if not cadence:
        return np.where(counts > 0, 1.0, 0.0), None
    return np.clip(counts * cadence / bin_ms, 0.0, 1.0), cadence


def draw_coverage(rows, start_ms, end_ms, bin_ms, out, title, height_per_board=0.45):
    """`rows`: [(name, fractions)]: one strip per board, shaded by fraction."""
    plt = _plt()
    import matplotlib.dates as mdates

    names = [n for n, _ in rows]
    matrix = np.array([f for _, f in rows]) if rows else np.zeros((0, 1))
    fig, ax = plt.subplots(figsize=(12, height_per_board * max(len(rows), 1) + 1.6))
    x0 = mdates.date2num(dt.datetime.fromtimestamp(start_ms / 1e3, dt.timezone.utc))
    x1 = mdates.date2num(dt.datetime.fromtimestamp(end_ms / 1e3, dt.timezone.utc))
    image = ax.imshow(np.ma.masked_equal(matrix, 0.0), aspect="auto", interpolation="nearest", cmap="viridis",
                      vmin=0, vmax=1, extent=(x0, x1, len(rows) - 0.5, -0.5))
    ax.set_facecolor("#f2f2f2")  # bins without a record
    ax.set_yticks(range(len(names)), names)
    ax.xaxis_date()
    locator = mdates.AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    ax.set_xlabel(f"UTC ({bin_ms / 60000:g}-minute bins, shaded by the share of expected records written; "
                  f"grey: none)")
    ax.set_title(title)
    fig.colorbar(image, ax=ax, fraction=0.03, pad=0.01, label="share of expected records")
    fig.tight_layout()
    fig.savefig(out, dpi=90)
    plt.close(fig)


def draw_strip(fractions, out):
    """One board's coverage as a picture of one pixel per bin (the page
    stretches it): shaded by fraction, grey where nothing was written."""
    plt = _plt()
    rgba = plt.get_cmap("viridis")(np.asarray(fractions, dtype=float))
    rgba[np.asarray(fractions) == 0] = (0.9, 0.9, 0.9, 1.0)
    plt.imsave(out, rgba[np.newaxis, :, :] if len(fractions) else np.ones((1, 1, 4)))


def day_quicklook(board_dir, day_ms, out):
    """A board's UTC day: a time x wavelength waterfall of counts per ms
    (5-minute means), and the signal level and integration time of every
    record. False when the day holds no record."""
    sel = arc.Selection(board_dir, day_ms, day_ms + DAY_MS)
    if not sel.picked:
        return False
    width = sel.width
    times = sel.times()
    sums = np.zeros((WATERFALL_ROWS, width))
    counts = np.zeros(WATERFALL_ROWS)
    level, at = np.empty(len(times)), 0
    for pieces in sel.pieces(4096):
        chunk = arc._read_chunk(pieces, width)
        n = len(chunk)
        t = times[at : at + n]
        rows = np.clip(((t - day_ms) * WATERFALL_ROWS // DAY_MS).astype(np.int64), 0, WATERFALL_ROWS - 1)
        per_ms = arc._counts_per_ms(chunk)
        good = np.isfinite(per_ms).all(axis=1)
        np.add.at(sums, rows[good], per_ms[good])
        np.add.at(counts, rows[good], 1)
        level[at : at + n] = chunk["level"]
        at += n
    with np.errstate(invalid="ignore"):
        waterfall = np.where(counts[:, None] > 0, sums / np.maximum(counts, 1)[:, None], np.nan)
    devices = sel.devices
    first = next(r for r, _ in sel.picked)
    axis = first.wavelengths(width)
    one_axis = len(devices) == 1 and np.all(np.isfinite(axis[: first.pixels]))
    plt = _plt()
    fig, (top, mid, low) = plt.subplots(3, 1, figsize=(8, 7), sharex=False,
                                        gridspec_kw={"height_ratios": [3, 1, 1]})
    hours = (times - day_ms) / 3.6e6
    extent = ((axis[0], axis[first.pixels - 1]) if one_axis else (0, width - 1)) + (24, 0)
    image = top.imshow(waterfall[:, : first.pixels if one_axis else width], aspect="auto", extent=extent,
                       interpolation="nearest", cmap="magma")
    top.set_xlabel("wavelength, nm" if one_axis else "pixel (more than one device this day)")
    top.set_ylabel("UTC hour")
    fig.colorbar(image, ax=top, label="count/ms")
    day = str(np.datetime64(int(day_ms), "ms").astype("datetime64[D]"))
    top.set_title(f"{os.path.basename(os.path.normpath(board_dir))} {day}: {len(times)} records, "
                  f"{', '.join(sel.labels[d] for d in devices)}")
    mid.plot(hours, level, ".", markersize=2)
    mid.set_ylabel("level, count")
    low.plot(hours, sel.integration(), ".", markersize=2, color="tab:orange")
    low.set_ylabel("integration, ms")
    for ax in (mid, low):
        ax.set_xlim(0, 24)
        ax.grid(alpha=0.3)
    low.set_xlabel("UTC hour")
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    plt.close(fig)
    return True


def _age(hours):
    if hours is None:
        return ""
    if hours < 1:
        return f"{hours * 60:.0f} min ago"
    if hours < 48:
        return f"{hours:.1f} h ago"
    return f"{hours / 24:.1f} days ago"


def _cell(text, cls=""):
    return f"<td{f' class={chr(34)}{cls}{chr(34)}' if cls else ''}>{html.escape(str(text))}</td>"


def _row(r, position_text):
    stopped = r["state"] in ("stopped", "settings refused")
    state = r["state"] + (" (fsdaq has stopped)" if stopped else "")
    if r.get("night_until"):
        state = f"night until {r['night_until']}"
    if not stopped and r.get("daemon_running") is False:
        # A killed daemon leaves a status that still says it captures.
        stopped, state = True, f"not running when the board last shipped (its last status: {r['state']})"
    clock = "-" if r.get("clock_offset_s") is None else f"{r['clock_offset_s']:+.3f} s off GPS"
    if r.get("clock_bad"):
        clock = r["clock_bad"]
    last = "-" if not r.get("last_record_utc") else f"{r['last_record_utc']} ({_age(r.get('last_record_age_h'))})"
    shipped = r.get("last_shipped_utc") or "never"
    warnings = "; ".join(r["warnings"]) if r["warnings"] else "none"
    cls = "stopped" if stopped else ("warn" if r["warnings"] else "ok")
    return (f'<tr class="{cls}" id="board-{html.escape(r["board"])}">' + _cell(r["board"]) + _cell(state, "state")
            + _cell(last) + _cell(position_text(r.get("position"))) + _cell(clock) + _cell(r.get("dark") or "-")
            + _cell(shipped) + _cell(warnings, "warnings")
            + f'<td><img src="{html.escape(r["strip"])}" alt="coverage of {html.escape(r["board"])}" '
              f'width="360" height="40"></td></tr>')


STYLE = """
body { font-family: sans-serif; margin: 1em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.5em; vertical-align: top; font-size: 0.9em; }
tr.stopped { background: #f8d7da; }
tr.warn { background: #fff3cd; }
tr.ok { background: #e9f7ef; }
.days img { margin: 0.2em; border: 1px solid #ddd; }
"""


def write_page(archive, out_dir, rows, position_text, days=7, start_ms=None, end_ms=None, now=None):
    """index.html in `out_dir` with its pictures: `rows` are the fleet's
    status rows (fsdaq-fleet's board_status). The window is [start, end),
    by default the last `days` days up to the latest record of any board."""
    os.makedirs(out_dir, exist_ok=True)
    now = now or dt.datetime.now(dt.timezone.utc)
    now_ms = now.timestamp() * 1000
    latest = []
    for r in rows:
        runs = arc.Selection(os.path.join(archive, r["board"])).runs
        ends = [run.highest_ms for run in runs if run.n and np.isfinite(run.highest_ms)]
        if ends and max(ends) > now_ms + AHEAD_MS:
            # Records from the future: the board's clock is wrong, whatever
            # its status says; its records must not move the others' window.
            ahead = f"records stamped up to {arc._utc_text(max(ends))}, after this page was made"
            r["clock_bad"] = f"bad: {ahead}"
            r["warnings"] = r["warnings"] + [f"clock ahead: {ahead}"]
        elif (behind := clock_behind(runs)) is not None:
            # Records from before their own software was built (whose GPS
            # side refuses such a date), or before any real date: the clock
            # is behind (or was never set), whatever its status says.
            r["clock_bad"] = f"bad: {behind}"
            r["warnings"] = r["warnings"] + [f"clock behind: {behind}"]
            latest.extend(e for e in ends if e >= BEHIND_BEFORE_MS)
        elif (unset := clock_unset(runs)) is not None:
            r["clock_bad"] = f"unchecked: {unset}"
            r["warnings"] = r["warnings"] + [f"clock {unset}"]
            latest.extend(ends)
        elif ends:
            latest.append(max(ends))
    if end_ms is None:
        end_ms = (np.floor(max(latest) / DAY_MS) + 1) * DAY_MS if latest else \
            np.floor(now_ms / DAY_MS + 1) * DAY_MS
    if start_ms is None:
        start_ms = end_ms - days * DAY_MS
    start_ms, end_ms = float(start_ms), float(end_ms)
    bin_ms = bin_for(end_ms - start_ms)
    strips, sections = [], []
    for r in rows:
        name = r["board"]
        board_dir = os.path.join(archive, name)
        fractions, cadence = coverage_fractions(board_dir, start_ms, end_ms, bin_ms)
        strips.append((name, fractions))
        r["strip"] = f"{name}/coverage.png"
        os.makedirs(os.path.join(out_dir, name), exist_ok=True)
        draw_strip(fractions, os.path.join(out_dir, r["strip"]))
        looks = []
        for day in np.arange(np.floor(start_ms / DAY_MS) * DAY_MS, end_ms, DAY_MS):
            label = str(np.datetime64(int(day), "ms").astype("datetime64[D]"))
            picture = f"{name}/{label}.png"
            if day_quicklook(board_dir, float(day), os.path.join(out_dir, picture)):
                looks.append(f'<a href="{html.escape(picture)}"><img src="{html.escape(picture)}" '
                             f'alt="{html.escape(name)} {label}" width="240"></a>')
        expected = "" if not cadence else f" (a record expected every {cadence / 1000:g} s)"
        sections.append(f'<h2 id="days-{html.escape(name)}">{html.escape(name)}{html.escape(expected)}</h2>'
                        f'<div class="days">{"".join(looks) or "<p>no records in this window</p>"}</div>')
    draw_coverage(strips, start_ms, end_ms, bin_ms, os.path.join(out_dir, "coverage.png"),
                  f"Coverage of {os.path.basename(os.path.normpath(archive))}")
    window = (f"{np.datetime64(int(start_ms), 'ms').astype('datetime64[m]')}Z to "
              f"{np.datetime64(int(end_ms), 'ms').astype('datetime64[m]')}Z")
    made = now.strftime("%Y-%m-%d %H:%M UTC")
    healthy = sum(1 for r in rows if not r["warnings"])
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>fsdaq fleet: {html.escape(os.path.basename(os.path.normpath(archive)))}</title>
<style>{STYLE}</style></head><body>
<h1>fsdaq fleet: {html.escape(os.path.basename(os.path.normpath(archive)))}</h1>
<p>Made {html.escape(made)}; {len(rows)} boards, {healthy} without warnings; records from {html.escape(window)}.</p>
<table><thead><tr><th>board</th><th>state</th><th>last record</th><th>position</th><th>clock</th><th>dark</th>
<th>last ship</th><th>warnings</th><th>coverage</th></tr></thead><tbody>
{chr(10).join(_row(r, position_text) for r in rows)}
</tbody></table>
<p><img src="coverage.png" alt="coverage of every board"></p>
{chr(10).join(sections)}
</body></html>
"""
    with open(os.path.join(out_dir, "index.html"), "w", encoding="utf-8") as f:
        f.write(page)
    return os.path.join(out_dir, "index.html")

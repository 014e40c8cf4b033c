#!/usr/bin/env python3
"""What one host error costs the C++ unwinder, frame by frame: for each frame
that a personality routine is asked about while an error leaves one of our
functions, the pass (search, cleanup, or the one pass of the frame's own
exception), the function, how many records of its call-site table are read
to find the call that raised, out of how many, and what the routine decides
(go on, enter a landing pad, the handler found).

    tools/unwind_profile.py [--python .venv-3.10/bin/python] [validator] [gateway]

The row's call runs a few times to warm up, then once under gdb, which stops
at every call of the routine (the frame's own where the modules wrap the C++
runtime's, else the runtime's) and of _Unwind_Find_FDE (one per frame the
unwinder looks up).  The modules are the installed ones; gdb reads their
symbols from the unstripped copies in build/<wheel tag>/, matched by build
id.  The tables are read from the running process.  A routine that keeps
what it found for a call reads no records the next time: the figures are
what a table holds up to the call, the most either routine reads there.
"""
from __future__ import annotations

import argparse
import ast
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

ROWS = {
    "validator": ("get_previous_trading_date(x), the validator (str) raises",
                  "m.ensure_date_str = str\n"
                  "class Undated:\n"
                  "    def __str__(self): raise ValueError('no date')\n"
                  "def once():\n"
                  "    try: m.get_previous_trading_date(Undated())\n"
                  "    except ValueError: pass\n"),
    "gateway": ("get_trading_dates_in_type(s, e, 'int'), the gateway raises",
                "m.ensure_date_str = str\n"
                "class Down(Exception): pass\n"
                "def fail(**kw): raise Down('trade_calendar unavailable')\n"
                "m.gid = types.SimpleNamespace(trade_calendar=fail)\n"
                "def once():\n"
                "    try: m.get_trading_dates_in_type('2024-01-02', '2024-12-31', 'int')\n"
                "    except Down: pass\n"),
}

PROGRAM = """\
import os, types
import zarnith.korvane.datac.services.calendar as m
{setup}
for _ in range(3): once()
os.getppid()
once()
os.getpgrp()
"""

# Runs inside gdb: the personality routine's arguments are (version, actions,
# exception class, exception, context); on x86_64 the context is in r8 and the
# actions in esi, on aarch64 in x4 and w1.
GDB_SCRIPT = r'''
import gdb

ACTIONS = {1: "search", 2: "cleanup", 6: "cleanup, handler frame", 10: "one pass (forced)"}
OUTCOMES = {6: "handler found", 7: "landing pad", 8: "goes on"}
X86 = "x86-64" in gdb.execute("show architecture", to_string=True)
CONTEXT, ACTION = ("$r8", "$esi") if X86 else ("$x4", "$w1")


def symbol(address):
    text = gdb.execute(f"info symbol {address:#x}", to_string=True)
    return text.split(" in section")[0].strip() if "No symbol" not in text else f"{address:#x}"


def value(expression):
    return int(gdb.parse_and_eval(expression))


def memory(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


class Reader:
    def __init__(self, address):
        self.at = address

    def byte(self):
        b = memory(self.at, 1)[0]
        self.at += 1
        return b

    def uleb(self):
        result = shift = 0
        while True:
            b = self.byte()
            result |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return result

    def encoded(self, encoding):
        form = encoding & 0x0F
        if form == 0x01:
            return self.uleb()
        size = {0x02: 2, 0x03: 4, 0x04: 8, 0x0B: 4, 0x0C: 8, 0x00: 8}[form]
        raw = int.from_bytes(memory(self.at, size), "little", signed=form in (0x0B, 0x0C))
        self.at += size
        return raw


def scan(lsda, start, ip):
    """Records read to find ip in the call-site table, and the table's size."""
    r = Reader(lsda)
    lp_encoding = r.byte()
    if lp_encoding != 0xFF:
        r.encoded(lp_encoding)
    ttype_encoding = r.byte()
    if ttype_encoding != 0xFF:
        r.uleb()
    cs_encoding = r.byte()
    end = r.uleb() + r.at
    read = total = 0
    found = None
    while r.at < end:
        cs_start, cs_len = r.encoded(cs_encoding), r.encoded(cs_encoding)
        r.encoded(cs_encoding)
        r.uleb()
        total += 1
        if found is None:
            read += 1
            if ip < start + cs_start + cs_len:
                found = read
    return (found if found is not None else read), total


rows = []
lookups = [0]
# Set where the frame's routine keeps what it found for a call: a row then
# reads the table only if find_landing runs before the next row.
wrapped = False


class TableRead(gdb.Breakpoint):
    def stop(self):
        if rows:
            rows[-1]["kept"] = False
        return False


class Personality(gdb.Breakpoint):
    def stop(self):
        context = value(CONTEXT)
        actions = value(ACTION) & 0xF
        ip = value(f"(unsigned long)_Unwind_GetIP({context})") - 1
        lsda = value(f"(unsigned long)_Unwind_GetLanguageSpecificData({context})")
        start = value(f"(unsigned long)_Unwind_GetRegionStart({context})")
        read, total = scan(lsda, start, ip) if lsda else (0, 0)
        row = {"phase": ACTIONS.get(actions, hex(actions)), "function": symbol(ip), "read": read, "total": total,
               "kept": wrapped}
        rows.append(row)
        Outcome(row)
        return False


class Outcome(gdb.Breakpoint):
    """At the routine's return address: what it returned."""
    def __init__(self, row):
        back = value("*(unsigned long*)$sp") if X86 else value("$x30")
        super().__init__(f"*{back:#x}", internal=True)
        self.row = row

    def stop(self):
        if self.enabled:  # a breakpoint that lets the program go on stays: once only
            result = value("$eax" if X86 else "$w0")
            self.row["outcome"] = OUTCOMES.get(result, str(result))
            self.enabled = False
        return False


class Lookup(gdb.Breakpoint):
    def stop(self):
        lookups[0] += 1
        return False


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("catch syscall getppid")
gdb.execute("run")
gdb.execute("delete")
gdb.execute("catch syscall getpgrp")


def entries(name):
    """The first instruction of every copy of a function (each module links
    its own C++ runtime): a breakpoint by name is put after the prologue,
    where the arguments' registers and the return address may have moved."""
    found = gdb.Breakpoint(name, internal=True)
    addresses = set()
    for location in found.locations:
        text = gdb.execute(f"info symbol {location.address:#x}", to_string=True).split(" in section")[0]
        offset = int(text.split("+")[1]) if "+" in text else 0
        addresses.add(location.address - offset)
    found.delete()
    return sorted(addresses)


# The frame's routine where the modules wrap the runtime's, else the runtime's.
try:
    routine = entries("__wrap___gxx_personality_v0")
except gdb.error:
    routine = []
for address in routine or entries("__gxx_personality_v0"):
    Personality(f"*{address:#x}", internal=True)
if routine:
    wrapped = True
    TableRead("find_landing", internal=True)
for address in entries("_Unwind_Find_FDE"):
    Lookup(f"*{address:#x}", internal=True)
gdb.execute("continue")
print("@@", repr({"rows": rows, "lookups": lookups[0]}))
gdb.execute("kill")
'''


def symbols_folder(folder: pathlib.Path) -> None:
    """Links the unstripped modules of build/ by build id, where gdb looks."""
    for built in ROOT.glob("build/*/*.so"):
        notes = subprocess.run(["readelf", "-n", built], capture_output=True, text=True).stdout
        ids = [line.split()[-1] for line in notes.splitlines() if "Build ID" in line]
        if ids:
            link = folder / ".build-id" / ids[0][:2] / f"{ids[0][2:]}.debug"
            link.parent.mkdir(parents=True, exist_ok=True)
            if not link.exists():
                link.symlink_to(built)


def profile(python: str, row: str) -> dict:
    with tempfile.TemporaryDirectory(prefix="unwind-") as tmp:
        folder = pathlib.Path(tmp)
        symbols_folder(folder)
        program = folder / "row.py"
        program.write_text(PROGRAM.format(setup=ROWS[row][1]))
        script = folder / "profile.py"
        script.write_text(GDB_SCRIPT)
        run = subprocess.run(["gdb", "-q", "-batch", "-ex", f"set debug-file-directory {folder}",
                              "-x", script, "--args", python, program],
                             capture_output=True, text=True, timeout=600)
        found = [line for line in run.stdout.splitlines() if line.startswith("@@ ")]
        if not found:
            raise SystemExit(f"gdb gave no profile:\n{run.stdout[-3000:]}\n{run.stderr[-3000:]}")
        return ast.literal_eval(found[0][3:])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("rows", nargs="*", metavar="row", help=" or ".join(ROWS))
    parser.add_argument("--python", default=str(ROOT / ".venv-3.10" / "bin" / "python"))
    args = parser.parse_args()
    for row in args.rows or list(ROWS):
        if row not in ROWS:
            parser.error(f"no row {row!r}: {', '.join(ROWS)}")
        result = profile(args.python, row)
        print(ROWS[row][0])
        print(f"  {'pass':24}{'function':56}{'records read':>26}  outcome")
        for r in result["rows"]:
            read = f"0 (kept: {r['read']} of {r['total']})" if r["kept"] else f"{r['read']} of {r['total']}"
            print(f"  {r['phase']:24}{r['function'][:55]:56}{read:>26}  {r.get('outcome', '?')}")
        read = sum(0 if r["kept"] else r["read"] for r in result["rows"])
        pads = sum(1 for r in result["rows"] if r.get("outcome") == "landing pad")
        print(f"  personality calls {len(result['rows'])}, call-site records read {read}, "
              f"landing pads run {pads} (the handler's included), frames looked up {result['lookups']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

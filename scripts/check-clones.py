#!/usr/bin/env python3
"""Reads the machine code of every load-time clone (target_clones) in the
given binaries and exits 1 when a clone meant to be a vector loop came out
scalar, or when an FMA clone computes its fused multiply-adds without the
instruction.

  check-clones.py [--widest avx512|avx2|baseline] BINARY...

The build's -Werror=vector-operation-performance catches a vector type the
compiler lowers piecewise; it says nothing when the vectoriser gives up on a
clone's loop (a file built without the options its loop needs, say), which
then compiles cleanly and runs one element at a time. Clones are found by
their symbols (every name.X of a function that has a name.resolver), so a
new one is checked without being named here; a kind of clone not below
fails, until its register is added:

  name.arch_x86_64_v4  must compute on zmm registers
  name.arch_x86_64_v3  must compute on ymm registers
  name.fma             must compute on ymm registers and use a fused
                       multiply-add instruction, not call the library's fma

Moves, broadcasts, shuffles and the zeroing idiom do not count: a scalar
loop may still copy or clear 32 bytes at a time. A function counts as
vectorised when any of its instructions computes at the width, so a clone
with several loops passes on any one of them.

The clones left scalar (or narrower) on purpose are listed in
INTENDED_NARROWER, each with its reason. Those are held to what the list
says: an entry whose clone is missing from the binaries, or computes wider
than listed, fails too, so that the list says what is intended.
"""

import argparse
import collections
import re
import shutil
import subprocess
import sys

# Qualified name (anonymous namespaces left out) -> (the widest vectors its
# AVX2 and AVX-512 clones compute on: None for scalar, or "xmm"; why). An FMA
# clone listed here must still use the instruction.
INTENDED_NARROWER = {
    "velmora::tovel::adamList": (
        None, "scattered rows: a gather and a scatter a lane would cost more "
        "than the arithmetic they share"),
    "velmora::tovel::scanList": (
        None, "scattered rows, as adamList: one load a lane"),
    "velmora::tovel::scanMasked": (
        "xmm", "the byte mask sets the vector length: GCC 12 reads 16 mask "
        "bytes a step, and their magnitudes as four xmm"),
    "velmora::tovel::rowMax": (
        None, "GCC 12 vectorises no float max reduction, at any width"),
    "velmora::tovel::fusedDotSparse": (
        None, "one chain of fused multiply-adds over gathered inputs in input "
        "order, which fixes the bits"),
    "velmora::tovel::denseDot": (
        None, "four chains of fused multiply-adds in input order, which fixes "
        "the bits"),
    "velmora::tovel::weightedChunkSum": (
        None, "a chain of fused multiply-adds per output, chunk after chunk, "
        "which fixes the bits"),
    "velmora::tovel::addWeightGradients": (
        None, "a fused multiply-add per gradient, walked in the order of its "
        "index modulo the row"),
    "velmora::search::InvertedIndex::ScoreTable::addPostings": (
        None, "a fused multiply-add per posting into scattered document "
        "scores"),
}

# Symbol suffix of a clone -> (what the check calls it, register it must
# compute on, whether it must use a fused multiply-add instruction).
CLONE_KINDS = {
    "arch_x86_64_v4": ("AVX-512", "zmm", False),
    "avx512f": ("AVX-512", "zmm", False),
    "arch_x86_64_v3": ("AVX2", "ymm", False),
    "avx2": ("AVX2", "ymm", False),
    "fma": ("FMA", "ymm", True),
}
# The other suffixes a clone's symbols carry.
OTHER_SUFFIXES = {"default", "resolver"}

SYMBOL = re.compile(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(?P<mnemonic>[a-z0-9{}.]+)\s*(?P<operands>.*)$")
NOT_ARITHMETIC = re.compile(
    r"^v(p?mov|p?broadcast|zero|extract|insert|p?perm|p?shuf|p?unpck|"
    r"p?alignr|align|p?gather|p?scatter|p?blend|p?expand|p?compress)")
ZEROING = {"vpxor", "vpxord", "vpxorq", "vxorps", "vxorpd"}
FUSED_MULTIPLY_ADD = re.compile(r"^vf(n?m(add|sub)|maddsub|msubadd)")
LIBRARY_FMA = re.compile(r"\bcall\b.*<fmaf?(@plt)?>")


# Scalar operations on the low lane of an xmm register (vsqrtss, vfmadd231sd,
# vcvtsi2ss, vucomiss, ...).
SCALAR_LANE = re.compile(r"^v.*(ss|sd|si2ss|si2sd)$|^vu?comis[sd]$")


def computes_on(mnemonic, operands, register):
    """Whether the instruction is arithmetic on vectors held in `register`
    (zmm, ymm, xmm) registers."""
    if f"%{register}" not in operands:
        return False
    if NOT_ARITHMETIC.match(mnemonic):
        return False
    if register == "xmm" and SCALAR_LANE.match(mnemonic):
        return False
    if mnemonic in ZEROING:
        registers = re.findall(r"%[xyz]mm\d+", operands)
        if len(set(registers)) == 1:
            return False
    return True


# Suffixes the compiler gives parts and copies of any function.
COMPILER_PARTS = re.compile(r"^(cold|part|constprop|isra|lto_priv|localalias)$")


def split_clone(symbol):
    """(base symbol, suffix) of what may be a clone symbol, or None. Parts
    the compiler splits off a clone (name.arch_x86_64_v3.cold) belong to
    that clone."""
    parts = symbol.split(".")
    if len(parts) < 2 or not parts[0] or COMPILER_PARTS.match(parts[1]):
        return None
    return parts[0], parts[1]


def qualified_names(mangled):
    if not mangled:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(mangled), text=True,
                         capture_output=True, check=True).stdout.splitlines()
    names = {}
    for symbol, demangled in zip(mangled, out):
        depth = 0
        end = len(demangled)
        for i, ch in enumerate(demangled):
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
            elif ch == "(" and depth == 0 and not demangled.startswith(
                    "(anonymous", i):
                end = i
                break
        names[symbol] = demangled[:end].replace("(anonymous namespace)::", "")
    return names


def read_clones(binary):
    """{(base symbol, suffix): [instruction lines]} of every clone."""
    listing = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", binary], text=True,
        capture_output=True, check=True).stdout
    candidates = collections.defaultdict(list)
    current = None
    for line in listing.splitlines():
        m = SYMBOL.match(line)
        if m:
            current = split_clone(m.group("name"))
            if current is not None:
                candidates[current]  # one with no instructions still counts
            continue
        if current is not None and line.strip():
            candidates[current].append(line)
    # A function with load-time clones has a resolver that picks one.
    resolved = {base for base, suffix in candidates if suffix == "resolver"}
    return {key: lines for key, lines in candidates.items()
            if key[0] in resolved}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--widest", default="avx512",
                   choices=["avx512", "avx2", "baseline"],
                   help="the build's VELMORA_WIDEST_CLONE")
    p.add_argument("binaries", nargs="+")
    args = p.parse_args()
    for tool in ("objdump", "c++filt"):
        if shutil.which(tool) is None:
            print(f"check-clones: {tool} not found (binutils)", file=sys.stderr)
            return 1

    clones = {}
    for binary in args.binaries:
        clones.update(read_clones(binary))
    names = qualified_names(sorted({base for base, _ in clones}))
    kinds_of = collections.defaultdict(set)
    for base, suffix in clones:
        kinds_of[names[base]].add(suffix)

    failures = []
    checked = collections.Counter()
    too_wide = collections.defaultdict(list)
    for (base, suffix), lines in sorted(clones.items()):
        if suffix in OTHER_SUFFIXES:
            continue
        name = names[base]
        if suffix not in CLONE_KINDS:
            failures.append(f"{name}: a clone for {suffix}, which this check "
                            f"does not know: add its register to CLONE_KINDS")
            continue
        kind, register, needs_fma = CLONE_KINDS[suffix]
        checked[kind] += 1
        listed, _ = INTENDED_NARROWER.get(name, (register, ""))
        wide = narrow = fused = library_fma = False
        for line in lines:
            m = INSTRUCTION.match(line)
            if not m:
                continue
            mnemonic, operands = m.group("mnemonic"), m.group("operands")
            wide |= computes_on(mnemonic, operands, register)
            if listed is not None and listed != register:
                narrow |= computes_on(mnemonic, operands, listed)
            fused |= bool(FUSED_MULTIPLY_ADD.match(mnemonic))
            library_fma |= bool(LIBRARY_FMA.search(line))
        if needs_fma and (library_fma or not fused):
            failures.append(f"{name} [{kind} clone]: "
                            + ("calls the library's fma" if library_fma else
                               "has no fused multiply-add instruction"))
        if listed == register:
            if not wide:
                failures.append(f"{name} [{kind} clone]: no {register} "
                                f"arithmetic, the loop came out scalar")
        elif wide:
            too_wide[name].append(f"its {kind} clone computes on {register}")
        elif listed is not None and not narrow:
            failures.append(f"{name} [{kind} clone]: no {listed} arithmetic "
                            f"either, the loop came out scalar")

    for name in sorted(INTENDED_NARROWER):
        if name not in kinds_of:
            failures.append(f"{name}: listed as narrower on purpose, but no "
                            f"clone of it is in the binaries")
        elif too_wide[name]:
            failures.append(f"{name}: listed as narrower on purpose, but "
                            f"{' and '.join(too_wide[name])} now; take it "
                            f"off the list")

    expected = {"avx512": ["AVX-512", "AVX2", "FMA"], "avx2": ["AVX2", "FMA"],
                "baseline": []}[args.widest]
    for kind in expected:
        if checked[kind] == 0:
            failures.append(f"no {kind} clone found in {' '.join(args.binaries)}")
    if args.widest == "baseline":
        # A build capped at the baseline makes no clones.
        failures = [f for f in failures if "listed as" not in f]
        if not failures:
            print("check-clones: no clones in a build capped at the baseline")
            return 0

    summary = ", ".join(f"{checked[k]} {k}" for k in ("AVX-512", "AVX2", "FMA"))
    if failures:
        print("check-clones: clones checked: " + summary)
        for f in failures:
            print("  " + f)
        return 1
    print(f"check-clones: {summary} clones compute at their width "
          f"({len(INTENDED_NARROWER)} functions narrower on purpose)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

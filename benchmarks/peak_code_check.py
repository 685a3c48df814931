"""Checks the object code of the peak helper's loops: nothing but register arithmetic.

`python benchmarks/peak_code_check.py build/bench/peak_mul_add` disassembles the helper with
objdump, finds each function peak_loop_<level>, takes its loop (the instructions from the
target of its backward branch to that branch) and checks that the loop holds as many vector
multiplies as adds, all on registers of the level's width, and no memory operand at all: a
chain spilled to the stack would show as a load or store inside the loop, and the loop would
time the store-to-load path instead of the arithmetic pipes. Prints one line per level and
exits with 1 if any loop fails. bench.py runs the same check before it quotes any share.
"""

import re
import subprocess
import sys

REGISTERS = {"baseline": "xmm", "avx2": "ymm", "avx512": "zmm"}
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <peak_loop_(\w+)>:$")
# x86-64 and AArch64 spellings: conditional branches, vector multiplies and adds.
BRANCH = re.compile(r"^(j(?!mp)\w*|b\.\w+|cbn?z|tbn?z)$")
MULTIPLIES = ("mulps", "vmulps", "fmul")
ADDS = ("addps", "vaddps", "fadd")


def disassemble(path):
    """{level: [(address, mnemonic, operands)]} of the helper's peak loop functions."""
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], check=True,
                          capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in text.splitlines():
        head = FUNCTION.match(line)
        if head:
            current = functions.setdefault(head.group(1), [])
            continue
        if not line.strip():
            current = None
            continue
        m = INSTRUCTION.match(line)
        if current is not None and m:
            current.append((int(m.group(1), 16), m.group(2), m.group(3)))
    return functions


def loop_of(instructions):
    """The instructions of the function's arithmetic loop: of the spans from the target of a
    backward conditional branch to that branch, the one with the most multiplies and adds."""
    best = []
    for i, (address, mnemonic, operands) in enumerate(instructions):
        target = re.match(r"([0-9a-f]+)", operands)
        if BRANCH.match(mnemonic) and target and int(target.group(1), 16) < address:
            start = int(target.group(1), 16)
            span = [ins for ins in instructions[: i + 1] if ins[0] >= start]
            if arithmetic(span) > arithmetic(best):
                best = span
    return best


def arithmetic(span):
    return sum(1 for _, m, _ in span if m in MULTIPLIES + ADDS)


def check_level(level, instructions):
    """(passed, description) for one level's loop."""
    loop = loop_of(instructions)
    if not loop:
        return False, "no loop found"
    x86 = any("%" in o for _, _, o in loop)
    width = REGISTERS.get(level, "xmm") if x86 else "v"
    # Memory operands: (...) on x86-64, [...] on AArch64; lea computes an address and touches
    # no memory.
    memory = [f"{m} {o}" for _, m, o in loop if ("(" in o or "[" in o) and m != "lea"]
    multiplies = [o for _, m, o in loop if m in MULTIPLIES]
    adds = [o for _, m, o in loop if m in ADDS]
    registers = (lambda o: re.findall(r"%(\w+)", o)) if x86 else (lambda o: o.split(", "))
    narrow = [o for o in multiplies + adds if not all(r.strip().startswith(width)
                                                      for r in registers(o))]
    described = (f"{len(loop)} instructions, {len(multiplies)} multiplies and {len(adds)} adds "
                 f"on {width} registers")
    if memory:
        return False, f"{described}; memory operands in the loop: {', '.join(memory[:3])}"
    if not multiplies or len(multiplies) != len(adds) or narrow:
        return False, f"{described}; not the expected arithmetic"
    return True, f"{described}, no memory operand (nothing spilled)"


def check(path):
    """{level: (passed, description)} for every peak loop of the helper at `path`."""
    functions = disassemble(path)
    order = sorted(functions, key=lambda level: list(REGISTERS).index(level)
                   if level in REGISTERS else len(REGISTERS))
    return {level: check_level(level, functions[level]) for level in order}


def main():
    results = check(sys.argv[1])
    for level, (passed, description) in results.items():
        print(f"{level:9} {'ok' if passed else 'FAILED':7} {description}")
    return 0 if results and all(passed for passed, _ in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())

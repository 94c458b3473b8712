"""Checks that AVX2 and AVX-512 code lies only in the functions chosen at load
time for processors that have those sets (the module must run on any x86-64
processor): every function of the given archives whose code names a %ymm
register has avx2 or avx512 in its name (a kernel struct Avx2/Avx512, a
[clone .avx2.N]), and every one naming a %zmm register avx512.

Usage: check_instruction_sets.py ARCHIVE...  (exit 77 without objdump)
"""
import re
import shutil
import subprocess
import sys


def main(archives: list[str]) -> int:
    objdump = shutil.which("objdump")
    if objdump is None:
        print("objdump is not installed")
        return 77
    wrong = []
    functions = 0
    for archive in archives:
        listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", archive],
                                 capture_output=True, text=True, check=True).stdout
        name = None
        for line in listing.splitlines():
            header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
            if header:
                name = header.group(1)
                functions += 1
                continue
            for register in set(re.findall(r"%([yz]mm)", line)):
                allowed = "avx512" if register == "zmm" else "avx2|avx512"
                if name is not None and not re.search(allowed, name, re.I):
                    wrong.append(f"{archive}: {name} uses %{register}")
    if functions == 0:
        print("no function found: the archives have no symbols")
        return 1
    for line in sorted(set(wrong)):
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Checks Orbicast.dll as the receiver loads it, from what `objdump -p` reads of it: a PE32
DLL for i386; imports from the host's core library (the six host functions, undecorated)
and from Windows' own DLLs only, so nothing of the compiler's run time has to lie beside
it; exports exactly the four entry points, undecorated.

Usage: dll_check.py OBJDUMP DLL
"""

import re
import subprocess
import sys

ENTRY_POINTS = {"DVBPLGGetInfo", "DVBPLGInit", "DVBPLGCall", "DVBPLGClose"}
HOST_LIBRARY = "VISTREL.DLL"
HOST_FUNCTIONS = {"DVBAddFilter", "DVBDelFilter", "DVBGetCoreVer", "DVBGetTunerInfo", "DVBParams",
                  "DVBSendFltMsg"}
# DLLs that every Windows installation has. The compiler's own (libgcc_s, libstdc++,
# libwinpthread) and the RTP library's are linked in statically and must not appear.
SYSTEM_LIBRARIES = {"ADVAPI32.DLL", "BCRYPT.DLL", "COMCTL32.DLL", "CRYPT32.DLL", "GDI32.DLL", "IPHLPAPI.DLL",
                    "KERNEL32.DLL", "MSVCRT.DLL", "MSWSOCK.DLL", "NTDLL.DLL", "OLE32.DLL", "QWAVE.DLL",
                    "SHELL32.DLL", "USER32.DLL", "WINMM.DLL", "WS2_32.DLL"}


def imports(dump):
    """{DLL name: [function names]} from the import tables."""
    found, current = {}, None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = m.group(1)
            found[current] = []
            continue
        if current is None:
            continue
        if not line.strip():
            current = None
            continue
        # vma  hint  name
        m = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)", line)
        if m:
            found[current].append(m.group(1))
    return found


def exports(dump):
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)(?:\n\s*\n|\Z)", dump, re.S)
    if not table:
        return []
    return re.findall(r"\[\s*\d+\]\s+(\S+)", table.group(1))


def main():
    objdump, dll = sys.argv[1:3]
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    failures = []

    if "file format pei-i386" not in dump:
        failures.append("not a PE image for i386")
    if not re.search(r"^Magic\s+010b\s+\(PE32\)", dump, re.M):
        failures.append("not PE32 (optional header magic 010b)")
    characteristics = re.search(r"^Characteristics 0x[0-9a-f]+\n((?:\t.*\n)*)", dump, re.M)
    if not characteristics or "\tDLL\n" not in characteristics.group(1):
        failures.append("not marked as a DLL")

    imported = imports(dump)
    for name, functions in imported.items():
        upper = name.upper()
        if upper == HOST_LIBRARY:
            unknown = set(functions) - HOST_FUNCTIONS
            if unknown:
                failures.append(f"{name}: imports {sorted(unknown)}, not host functions")
        elif upper not in SYSTEM_LIBRARIES:
            failures.append(f"imports from {name}, which is not a system DLL")
    if not any(n.upper() == HOST_LIBRARY for n in imported):
        failures.append(f"imports nothing from {HOST_LIBRARY}")

    exported = exports(dump)
    if sorted(exported) != sorted(ENTRY_POINTS):
        failures.append(f"exports {sorted(exported)}, not exactly {sorted(ENTRY_POINTS)}")

    for f in failures:
        print(f"{dll}: {f}")
    if not failures:
        print(f"{dll}: PE32 i386 DLL; imports {', '.join(sorted(imported))}; exports {', '.join(sorted(exported))}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks a DLL of ours as Windows loads it, from what `objdump -p` reads of it: a PE32
DLL for i386 that imports from Windows' own DLLs only, so nothing of the compiler's run
time has to lie beside it.
- plugin (Orbicast.dll): imports from the host's core library too (the six host functions,
  undecorated); exports exactly the four entry points, undecorated.
- filter (Orvelsrc.ax): imports from no other library; exports exactly the five COM and
  loader entry points, undecorated; carries the version resource the system's registration
  tools look for (OLESelfRegister) with the filter library's values.

Usage: dll_check.py OBJDUMP DLL [plugin|filter]
"""

import re
import struct
import subprocess
import sys

ENTRY_POINTS = {"DVBPLGGetInfo", "DVBPLGInit", "DVBPLGCall", "DVBPLGClose"}
HOST_LIBRARY = "VISTREL.DLL"
HOST_FUNCTIONS = {"DVBAddFilter", "DVBDelFilter", "DVBGetCoreVer", "DVBGetTunerInfo", "DVBParams",
                  "DVBSendFltMsg"}
FILTER_ENTRY_POINTS = {"DllCanUnloadNow", "DllGetClassObject", "DllMain", "DllRegisterServer",
                       "DllUnregisterServer"}
FILTER_VERSION = {"fixed": ((1, 0, 0, 0), (1, 0, 0, 0)), "translation": (0x0409, 0x04E4),
                  "strings": {"FileVersion": "1.00", "ProductVersion": "1.00", "FileDescription": "MPEG2 utils",
                              "InternalName": "Orvelsrc.dll", "OriginalFilename": "Orvelsrc.dll",
                              "OLESelfRegister": "AM20", "ActiveMovie": "Filter dll"}}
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


def version_info(image):
    """The version resource's fixed versions, translation and strings, read from the file's
    VS_VERSIONINFO block (wLength, wValueLength, wType, key, value, children; 32-bit aligned)."""
    at = image.find("VS_VERSION_INFO\0".encode("utf-16-le"))
    if at < 6:
        return None
    start = at - 6

    def block(pos):
        length, value_length, kind = struct.unpack_from("<HHH", image, pos)
        end_key = image.find(b"\0\0", pos + 6)
        while (end_key - pos) % 2:
            end_key = image.find(b"\0\0", end_key + 1)
        key = image[pos + 6:end_key].decode("utf-16-le")
        value_at = (end_key + 2 + 3) & ~3
        size = value_length * 2 if kind == 1 else value_length
        value = image[value_at:value_at + size]
        children, child = [], (value_at + size + 3) & ~3
        while child < pos + length:
            sub = block(child)
            children.append(sub)
            child = (child + sub[3] + 3) & ~3
        return key, value, children, length

    key, fixed, children, _ = block(start)
    info = {"strings": {}}
    sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", fixed)
    if sig != 0xFEEF04BD:
        return None
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    info["fixed"] = (split(fms, fls), split(pms, pls))
    for name, _, sub, _ in children:
        for table, value, entries, _ in sub:
            if name == "StringFileInfo":
                info["table"] = table
                for k, v, _, _ in entries:
                    info["strings"][k] = v.decode("utf-16-le").rstrip("\0")
            elif name == "VarFileInfo" and table == "Translation":
                info["translation"] = struct.unpack_from("<HH", value)
    return info


def check_filter(dll, dump, failures):
    for name in imports(dump):
        if name.upper() not in SYSTEM_LIBRARIES:
            failures.append(f"imports from {name}, which is not a system DLL")
    exported = exports(dump)
    if sorted(exported) != sorted(FILTER_ENTRY_POINTS):
        failures.append(f"exports {sorted(exported)}, not exactly {sorted(FILTER_ENTRY_POINTS)}")
    with open(dll, "rb") as f:
        info = version_info(f.read())
    if info is None:
        failures.append("no version resource")
        return
    if info["fixed"] != FILTER_VERSION["fixed"]:
        failures.append(f"file and product version {info['fixed']}, not {FILTER_VERSION['fixed']}")
    if info.get("translation") != FILTER_VERSION["translation"] or info.get("table") != "040904E4":
        failures.append(f"translation {info.get('translation')} / table {info.get('table')}, not 0409 / 04E4")
    if info["strings"] != FILTER_VERSION["strings"]:
        failures.append(f"version strings {info['strings']}, not {FILTER_VERSION['strings']}")


def main():
    objdump, dll = sys.argv[1:3]
    kind = sys.argv[3] if len(sys.argv) > 3 else "plugin"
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
    if kind == "filter":
        check_filter(dll, dump, failures)
    else:
        check_plugin(dump, imported, failures)
    exported = exports(dump)

    for f in failures:
        print(f"{dll}: {f}")
    if not failures:
        print(f"{dll}: PE32 i386 DLL; imports {', '.join(sorted(imported))}; exports {', '.join(sorted(exported))}")
    return 1 if failures else 0


def check_plugin(dump, imported, failures):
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


if __name__ == "__main__":
    sys.exit(main())

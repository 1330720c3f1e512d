"""The shipped programs load the DLLs they import from System32 only.

Wine's loader ignores DependentLoadFlags (a DLL of the same name beside the program is loaded
all the same), so this reads what Windows reads: the PE's load-configuration directory and the
record it points at, in the programs as built and as the setup program carries them.
Usage: load_flags_test.py PROGRAM...
"""
import sys

import pefile

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
# Imported by both programs, and none of them a KnownDLL.
PLANTABLE = {"crypt32.dll", "iphlpapi.dll", "mswsock.dll", "secur32.dll", "wtsapi32.dll"}


def check(path):
    problems = []
    pe = pefile.PE(path)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]]
    if entry.VirtualAddress == 0 or entry.Size == 0:
        return ["no load-configuration directory"]
    record = pe.DIRECTORY_ENTRY_LOAD_CONFIG.struct
    if record.Size < 0x50:
        problems.append(f"load configuration of {record.Size:#x} bytes ends before DependentLoadFlags")
    # pefile names the field after its old, reserved meaning.
    flags = getattr(record, "DependentLoadFlags", getattr(record, "Reserved1", None))
    if flags != LOAD_LIBRARY_SEARCH_SYSTEM32:
        problems.append(f"DependentLoadFlags is {flags!r}, not {LOAD_LIBRARY_SEARCH_SYSTEM32:#x}")
    if entry.Size != record.Size:
        problems.append(f"directory size {entry.Size:#x} differs from the record's {record.Size:#x}")
    imported = {i.dll.decode().lower() for i in pe.DIRECTORY_ENTRY_IMPORT}
    missing = PLANTABLE - imported
    if missing:
        problems.append(f"does not import {sorted(missing)}: the list here is out of date")
    if not pe.verify_checksum():
        problems.append("PE checksum does not match")
    return problems


def main():
    failed = 0
    for path in sys.argv[1:]:
        problems = check(path)
        for p in problems:
            print(f"FAIL: {path}: {p}")
        if not problems:
            print(f"ok: {path}")
        failed += bool(problems)
    print(f"{len(sys.argv) - 1 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

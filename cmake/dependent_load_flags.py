"""Points a PE program's load-configuration directory at its _load_config_used record.

GNU ld 2.40 leaves that directory empty even when the record is linked in, and without it
Windows never reads the record's DependentLoadFlags. Usage:
    dependent_load_flags.py PROGRAM SYMBOLS NM
SYMBOLS is a file with the program's symbol table (the program itself, or its .debug file
when the program is stripped); NM reads it. Fails unless the record asks for System32 only.
"""
import subprocess
import sys

import pefile

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
DEPENDENT_LOAD_FLAGS = 0x4E  # offset in the x64 record


def record_address(symbols, nm):
    listing = subprocess.run([nm, symbols], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == "_load_config_used":
            return int(fields[0], 16)
    sys.exit(f"{symbols}: no _load_config_used symbol")


def main():
    program, symbols, nm = sys.argv[1:4]
    address = record_address(symbols, nm)
    pe = pefile.PE(program)
    rva = address - pe.OPTIONAL_HEADER.ImageBase
    size = pe.get_dword_at_rva(rva)
    flags = pe.get_word_at_rva(rva + DEPENDENT_LOAD_FLAGS)
    if flags != LOAD_LIBRARY_SEARCH_SYSTEM32:
        sys.exit(f"{program}: DependentLoadFlags is {flags:#x}, not {LOAD_LIBRARY_SEARCH_SYSTEM32:#x}")
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]]
    entry.VirtualAddress = rva
    entry.Size = size
    patched = pe.write()
    pe.close()
    # The checksum is over the patched file.
    pe = pefile.PE(data=bytes(patched))
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    patched = pe.write()
    pe.close()
    with open(program, "wb") as out:
        out.write(patched)


if __name__ == "__main__":
    main()

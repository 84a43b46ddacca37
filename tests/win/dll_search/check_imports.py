#!/usr/bin/env python3
"""Fails unless every DLL that the given PE files import, directly or delay-loaded, is one of
the system's known DLLs on every Windows the updater supports (Vista to 11, 32-bit and WoW64).
The loader takes a known DLL from System32 whatever lies beside the exe; any other name it looks
for in the exe's own folder first, and the updater's folder receives downloaded files."""
import struct
import sys

# The names under HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs that every
# supported version lists, of those a program like ours could import. version.dll left that list
# with Windows 7; comctl32 was never on it (the manifest's assembly picks its copy).
KNOWN_EVERYWHERE = {
    "advapi32.dll", "comdlg32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
    "oleaut32.dll", "rpcrt4.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "ws2_32.dll",
}

IMPORT_DIRECTORY = 1
DELAY_IMPORT_DIRECTORY = 13


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        sections, optional_size = struct.unpack_from("<H12xH", data, coff + 2)
        optional = coff + 20
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic == 0x10B:
            self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
            count_at, directories = optional + 92, optional + 96
        elif magic == 0x20B:
            self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
            count_at, directories = optional + 108, optional + 112
        else:
            raise ValueError("unknown optional header")
        count = struct.unpack_from("<I", data, count_at)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            size, address, raw_size, raw_at = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((address, max(size, raw_size), raw_at, raw_size))

    def offset(self, rva):
        for address, size, raw_at, raw_size in self.sections:
            if address <= rva < address + size and rva - address < raw_size:
                return raw_at + rva - address
        raise ValueError("address %#x outside the file's sections" % rva)

    def text(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imports(self):
        names = []
        rva, size = self.directory(IMPORT_DIRECTORY)
        if rva and size:
            at = self.offset(rva)
            while True:
                thunks, _, _, name, first = struct.unpack_from("<IIIII", self.data, at)
                if not (thunks or name or first):
                    break
                names.append(self.text(name))
                at += 20
        return names

    def delay_imports(self):
        names = []
        rva, size = self.directory(DELAY_IMPORT_DIRECTORY)
        if rva and size:
            at = self.offset(rva)
            while True:
                attributes, name = struct.unpack_from("<II", self.data, at)
                if not (attributes or name):
                    break
                # Old tools wrote addresses, not offsets, when bit 0 is clear.
                names.append(self.text(name if attributes & 1 else name - self.image_base))
                at += 32
        return names


def main(paths):
    failed = False
    for path in paths:
        with open(path, "rb") as f:
            pe = PeFile(f.read())
        listed = [("import", n) for n in pe.imports()] + \
                 [("delay import", n) for n in pe.delay_imports()]
        if not listed:
            print("%s: no imports found" % path)
            failed = True
        for kind, name in listed:
            known = name.lower() in KNOWN_EVERYWHERE
            print("%s: %s %s%s" % (path, kind, name, "" if known else "  <- not a known DLL"))
            failed = failed or not known
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

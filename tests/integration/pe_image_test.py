#!/usr/bin/env python3
"""The Windows executable as the system sees it: a GUI-subsystem x86-64 image that
needs no DLL beside the system's, with its version information, icon group and manifest."""
import argparse
import struct
import sys
import unittest
from pathlib import Path

ARGS = None

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "advapi32.dll",
               "ws2_32.dll", "ole32.dll", "oleaut32.dll", "crypt32.dll", "winhttp.dll",
               "msvcrt.dll", "shlwapi.dll", "comctl32.dll", "bcrypt.dll", "iphlpapi.dll",
               "mswsock.dll", "secur32.dll", "rpcrt4.dll", "dbghelp.dll", "wtsapi32.dll"}


class PE:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0"
        self.machine, nsections = struct.unpack_from("<HH", data, pe + 4)
        opt_size = struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        dirs = opt + 112
        self.directories = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsections):
            s = opt + opt_size + 40 * i
            vsize, vaddr, rsize, raddr = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((vaddr, max(vsize, rsize), raddr))

    def offset(self, rva):
        for vaddr, size, raddr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raddr
        raise ValueError(f"rva {rva:#x} outside every section")

    def cstring(self, rva):
        o = self.offset(rva)
        return self.data[o:self.data.index(b"\0", o)].decode()

    def imported_dlls(self):
        rva, _ = self.directories[1]
        names, o = [], self.offset(rva)
        while True:
            name_rva = struct.unpack_from("<I", self.data, o + 12)[0]
            if name_rva == 0:
                return names
            names.append(self.cstring(name_rva))
            o += 20

    def resources(self):
        """{(type, name): bytes of the first language}; names are ints or texts."""
        base = self.offset(self.directories[2][0])

        def entries(o):
            named, ids = struct.unpack_from("<HH", self.data, o + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, o + 16 + 8 * i)
                if name & 0x80000000:
                    so = base + (name & 0x7FFFFFFF)
                    n = struct.unpack_from("<H", self.data, so)[0]
                    name = self.data[so + 2:so + 2 + 2 * n].decode("utf-16-le")
                yield name, target

        out = {}
        for rtype, t in entries(base):
            for name, n in entries(base + (t & 0x7FFFFFFF)):
                lang, leaf = next(entries(base + (n & 0x7FFFFFFF)))
                rva, size = struct.unpack_from("<II", self.data, base + leaf)
                o = self.offset(rva)
                out[(rtype, name)] = self.data[o:o + size]
        return out


def version_block(data, o=0):
    """One VS_VERSIONINFO-style node: (key, value bytes, value type, children)."""
    length, value_len, vtype = struct.unpack_from("<HHH", data, o)
    end = o + length
    k = o + 6
    key_end = k
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[k:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    vbytes = value_len * 2 if vtype == 1 else value_len
    value = data[p:p + vbytes]
    p = (p + vbytes + 3) & ~3
    children = []
    while p < end:
        child, p = version_block(data, p)
        children.append(child)
        p = (p + 3) & ~3
    return (key, value, vtype, children), end


class PEImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = PE(Path(ARGS.exe).read_bytes())
        cls.res = cls.pe.resources()

    def test_gui_subsystem_x86_64(self):
        self.assertEqual(self.pe.machine, 0x8664)
        self.assertEqual(self.pe.magic, 0x20B)
        self.assertEqual(self.pe.subsystem, 2, "IMAGE_SUBSYSTEM_WINDOWS_GUI")

    def test_needs_only_system_dlls(self):
        dlls = {d.lower() for d in self.pe.imported_dlls()}
        foreign = {d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-")}
        self.assertEqual(foreign, set())

    def test_exports_nothing(self):
        # A program is no library: a symbol of a library compiled in must not leak out.
        self.assertEqual(self.pe.directories[0], (0, 0))

    def test_version_information(self):
        (key, fixed, _, children), _ = version_block(self.res[(RT_VERSION, 1)])
        self.assertEqual(key, "VS_VERSION_INFO")
        sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", fixed)
        self.assertEqual(sig, 0xFEEF04BD)
        major, minor, patch = (int(n) for n in ARGS.version.split("."))
        ms, ls = major << 16 | minor, patch << 16
        self.assertEqual((fms, fls, pms, pls), (ms, ls, ms, ls))
        blocks = {c[0]: c for c in children}
        (table_key, _, _, strings), = blocks["StringFileInfo"][3]
        self.assertEqual(table_key, "040904b0")
        values = {s[0]: s[1].decode("utf-16-le").rstrip("\0") for s in strings}
        self.assertEqual(values, {
            "CompanyName": "Quorvel",
            "FileDescription": "Quorvel Desktop Agent",
            "FileVersion": ARGS.version + ".0",
            "InternalName": "quorvel-agent",
            "OriginalFilename": "quorvel-agent.exe",
            "ProductName": "Quorvel Desktop Agent",
            "ProductVersion": ARGS.version + ".0",
        })
        (translation,) = blocks["VarFileInfo"][3]
        self.assertEqual(translation[0], "Translation")
        self.assertEqual(struct.unpack("<HH", translation[1]), (0x0409, 0x04B0))

    def test_icon_group_app_holds_the_seven_images_of_the_icon_file(self):
        group = self.res[(RT_GROUP_ICON, "APP")]
        _, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((kind, count), (1, 7))
        ico = Path(ARGS.ico).read_bytes()
        sizes = []
        for i in range(count):
            w, h, _, _, planes, bpp, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            image = self.res[(RT_ICON, icon_id)]
            self.assertEqual(len(image), size)
            self.assertEqual(bpp, 32)
            _, _, _, _, _, _, isize, ioffset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
            self.assertEqual(image, ico[ioffset:ioffset + isize], "same bytes as the icon file")
            sizes.append(w or 256)
            if w == 0:
                self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
            else:
                self.assertEqual(struct.unpack_from("<I", image)[0], 40, "a bitmap")
        self.assertEqual(sizes, [16, 24, 32, 48, 64, 128, 256])

    def test_manifest(self):
        text = self.res[(RT_MANIFEST, 1)].decode("utf-8")
        for needle in [
            "<description>Quorvel Desktop Agent — background heartbeat for the Quorvel Chrome extension</description>",
            'level="asInvoker" uiAccess="false"',
            ">true</dpiAware>",
            ">permonitorv2,system</dpiAwareness>",
            "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
            "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
            "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
            "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10
        ]:
            self.assertIn(needle, text)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--ico", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

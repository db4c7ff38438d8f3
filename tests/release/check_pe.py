#!/usr/bin/env python3
# Reads a built Quorbit.exe as Windows would and checks headers, imports, version resource, manifest and,
# in a signed file, where the Authenticode signature sits.
"""Usage: check_pe.py [--version V] QUORBIT_EXE            check the file; status 1 and FAIL lines on any fault
       check_pe.py [--version V] --self-test QUORBIT_EXE  also break copies of it one fault at a time, each
                                                          must be caught
--version V: the version the build says ("1.02"); --version-file FILE: the same, read from the build's
version.txt; without either, the version resource's ProductVersion is taken, and everything else must
agree with it."""

import re
import struct
import sys
import xml.etree.ElementTree as ET

# The image, signature left out: what the signer adds depends on its certificate chain.
MAX_SIZE = 48 * 1024
# Windows XP runs images whose subsystem version is 5.01 or lower.
MAX_SUBSYSTEM_VERSION = (5, 1)
IMPORTED_DLLS = ["KERNEL32.dll", "msvcrt.dll"]
# Every function the exe imports, by DLL: the tool's own kernel32 calls (the console, the probe's
# LoadLibraryA/GetProcAddress/FreeLibrary/GetCurrentProcess, SetConsoleCtrlHandler for the help's
# Ctrl+C handler) and what the mingw-w64 start-up and C runtime need. Each is in Windows XP's DLLs;
# a new one must be checked against XP before it is added here.
IMPORTED_FUNCTIONS = {
    "KERNEL32.dll": {
        "CloseHandle", "CreateFileA", "DeleteCriticalSection", "EnterCriticalSection", "FillConsoleOutputAttribute",
        "FillConsoleOutputCharacterA", "FreeLibrary", "GetConsoleMode", "GetConsoleScreenBufferInfo",
        "GetCurrentProcess", "GetLastError", "GetModuleHandleA", "GetModuleHandleW", "GetNumberOfConsoleInputEvents",
        "GetProcAddress", "GetStartupInfoA", "GetStdHandle", "InitializeCriticalSection", "LeaveCriticalSection",
        "LoadLibraryA", "PeekConsoleInputA", "ReadConsoleInputA", "SetConsoleCtrlHandler", "SetConsoleCursorPosition",
        "SetConsoleMode", "SetConsoleTextAttribute", "SetUnhandledExceptionFilter", "Sleep", "TlsGetValue",
        "VirtualProtect", "VirtualQuery", "WriteConsoleA"},
    "msvcrt.dll": {
        "__getmainargs", "__initenv", "__p__acmdln", "__p__commode", "__p__fmode", "__set_app_type",
        "__setusermatherr", "_amsg_exit", "_cexit", "_errno", "_initterm", "_iob", "_onexit", "_vsnprintf", "abort",
        "calloc", "exit", "fprintf", "free", "fwrite", "malloc", "memcpy", "realloc", "signal", "strcmp", "strlen",
        "strncmp", "vfprintf", "vprintf"},
}

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
RT_VERSION = 16
RT_MANIFEST = 24
DIR_IMPORT, DIR_RESOURCE, DIR_SECURITY, DIR_DEBUG, DIR_BOUND_IMPORT, DIR_DELAY_IMPORT = 1, 2, 4, 6, 11, 13
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY_V1 = "urn:schemas-microsoft-com:compatibility.v1"
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
# The asm.v1 elements that XP's loader knows; anything newer must sit in a namespace of its own,
# or XP refuses to start the program ("the application configuration is incorrect").
XP_ASM_V1_ELEMENTS = {"assembly", "assemblyIdentity", "description", "dependency", "dependentAssembly", "file",
                      "noInherit", "noInheritable", "comClass", "typelib", "windowClass", "comInterfaceExternalProxyStub"}


class BadImage(Exception):
    pass


class Image:
    """What the checks need from a PE file, with where each piece was found (for the self-test)."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise BadImage("no MZ header")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise BadImage("no PE signature")
        self.coff = pe + 4
        (self.machine, count, self.timestamp, _, _, optional_size, _) = struct.unpack_from("<HHIIIHH", data, self.coff)
        self.optional = self.coff + 20
        self.magic = self.u16(self.optional)
        if self.magic not in (0x10B, 0x20B):
            raise BadImage("unknown optional header magic %#x" % self.magic)
        self.subsystem_version = (self.u16(self.optional + 48), self.u16(self.optional + 50))
        self.subsystem = self.u16(self.optional + 68)
        directories = self.optional + (96 if self.magic == 0x10B else 112)
        self.directories_at = directories
        directory_count = self.u32(directories - 4)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) if i < directory_count else (0, 0)
                            for i in range(16)]
        self.sections = []
        self.sections_end = 0  # where the last section's bytes in the file end
        table = self.optional + optional_size
        for i in range(count):
            name, virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("latin-1"), rva, max(virtual_size, raw_size), raw_offset))
            self.sections_end = max(self.sections_end, raw_offset + raw_size)
        self.imports = self.read_imports()
        self.resource_timestamps = []
        self.resources = {}
        if self.directories[DIR_RESOURCE][0]:
            root = self.offset(self.directories[DIR_RESOURCE][0])
            self.read_resource_directory(root, root, ())

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise BadImage("address %#x is in no section" % rva)

    def c_string(self, offset):
        end = self.data.index(b"\0", offset)
        return self.data[offset:end].decode("latin-1")

    def read_imports(self):
        """[(dll, offset of its name, [(function, offset of its name)])] from the import directory."""
        result = []
        rva = self.directories[DIR_IMPORT][0]
        if not rva:
            return result
        entry = self.offset(rva)
        thunk_size, ordinal_flag = (4, 1 << 31) if self.magic == 0x10B else (8, 1 << 63)
        while True:
            lookup, _, _, name_rva, address = struct.unpack_from("<IIIII", self.data, entry)
            if name_rva == 0:
                break
            name_offset = self.offset(name_rva)
            functions = []
            thunk = self.offset(lookup or address)
            while True:
                value = int.from_bytes(self.data[thunk:thunk + thunk_size], "little")
                if value == 0:
                    break
                if value & ordinal_flag:
                    functions.append(("#%d" % (value & 0xFFFF), None))
                else:
                    hint_name = self.offset(value & 0x7FFFFFFF)
                    functions.append((self.c_string(hint_name + 2), hint_name + 2))
                thunk += thunk_size
            result.append((self.c_string(name_offset), name_offset, functions))
            entry += 20
        return result

    def read_resource_directory(self, root, directory, path):
        _, timestamp, _, _, named, ids = struct.unpack_from("<IIHHHH", self.data, directory)
        self.resource_timestamps.append(timestamp)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
            key = ("named", name & 0x7FFFFFFF) if name & (1 << 31) else name
            if target & (1 << 31):
                self.read_resource_directory(root, root + (target & 0x7FFFFFFF), path + (key,))
            else:
                data_rva, size, _, _ = struct.unpack_from("<IIII", self.data, root + target)
                start = self.offset(data_rva)
                self.resources[path + (key,)] = (start, self.data[start:start + size])


def version_numbers(text):
    """"1.02" -> (1, 2, 0, 0), as the version resource and the manifest write it."""
    parts = [int(part) for part in text.split(".")]
    if not 1 <= len(parts) <= 4:
        raise ValueError("version %r" % text)
    return tuple(parts + [0] * (4 - len(parts)))


def align4(offset):
    return (offset + 3) & ~3


def read_version_block(data, position):
    """One VS_VERSIONINFO-style block: (key, value bytes, value offset, children), next position."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, position)
    if length == 0:
        raise BadImage("empty block in the version resource")
    key_end = position + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[position + 6:key_end].decode("utf-16-le")
    value_start = align4(key_end + 2)
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[value_start:value_start + value_size]
    children = []
    child = align4(value_start + value_size)
    while child < position + length:
        block, child = read_version_block(data, child)
        children.append(block)
        child = align4(child)
    return (key, value, value_start, children), position + length


def text(value):
    return value.decode("utf-16-le").rstrip("\0")


def check_version(data, version, failures, facts):
    (key, fixed, _, children), _ = read_version_block(data, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        failures.append("version resource: not a VS_VERSION_INFO block with fixed file information")
        return
    (signature, _, file_ms, file_ls, product_ms, product_ls, _, flags, file_os, file_type, _, date_ms,
     date_ls) = struct.unpack_from("<13I", fixed)
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    facts.append("file version %d.%d.%d.%d, product version %d.%d.%d.%d"
                 % (numbers(file_ms, file_ls) + numbers(product_ms, product_ls)))
    if signature != 0xFEEF04BD:
        failures.append("version resource: fixed file information signature is %#x" % signature)
    if numbers(file_ms, file_ls) != version_numbers(version) or numbers(product_ms, product_ls) != version_numbers(version):
        failures.append("version resource: file or product version is not %d.%d.%d.%d" % version_numbers(version))
    if flags != 0:
        failures.append("version resource: flags %#x (debug, prerelease, patched or private build)" % flags)
    if file_os != 0x40004 or file_type != 1:
        failures.append("version resource: not a Windows NT application (os %#x, type %d)" % (file_os, file_type))
    if date_ms or date_ls:
        failures.append("version resource: carries a file date")

    string_tables = [table for block in children if block[0] == "StringFileInfo" for table in block[3]]
    translations = [block[1] for var in children if var[0] == "VarFileInfo" for block in var[3]
                    if block[0] == "Translation"]
    if len(string_tables) != 1:
        failures.append("version resource: %d string tables, want one" % len(string_tables))
        return
    table_key, _, _, strings = string_tables[0]
    values = {name: text(value) for name, value, _, _ in strings}
    facts.append("strings (%s): %s" % (table_key, ", ".join("%s=%r" % item for item in sorted(values.items()))))
    want = {"FileVersion": version, "ProductVersion": version, "OriginalFilename": "Quorbit.exe",
            "ProductName": "Quorbit", "InternalName": "Quorbit"}
    for name, value in want.items():
        if values.get(name) != value:
            failures.append("version resource: %s is %r, want %r" % (name, values.get(name), value))
    if not values.get("FileDescription", "").strip():
        failures.append("version resource: no FileDescription")
    if len(translations) != 1 or len(translations[0]) != 4:
        failures.append("version resource: no single Translation entry")
    else:
        language, codepage = struct.unpack("<HH", translations[0])
        if "%04X%04X" % (language, codepage) != table_key.upper():
            failures.append("version resource: Translation %04X%04X does not name the string table %s"
                            % (language, codepage, table_key))


def check_manifest(data, version, failures, facts):
    try:
        source = data.decode("utf-8")
        root = ET.fromstring(data)
    except (UnicodeDecodeError, ET.ParseError) as error:
        failures.append("manifest: not well-formed UTF-8 XML (%s)" % error)
        return
    # Two declarations of one namespace on one element make XP SP2's csrss crash (KB 921337).
    for tag in re.findall(r"<[A-Za-z][^>]*>", source):
        uris = re.findall(r"""xmlns(?::[\w.-]+)?\s*=\s*["']([^"']*)["']""", tag)
        if len(uris) != len(set(uris)):
            failures.append("manifest: a namespace declared twice on one element: %s" % tag)
    if root.tag != "{%s}assembly" % ASM_V1 or root.get("manifestVersion") != "1.0":
        failures.append("manifest: root is %s, want an asm.v1 assembly with manifestVersion 1.0" % root.tag)
    for element in root.iter():
        namespace, _, name = element.tag[1:].partition("}")
        if namespace == ASM_V1 and name not in XP_ASM_V1_ELEMENTS:
            failures.append("manifest: <%s> in the asm.v1 namespace, which Windows XP refuses" % name)

    # A dependent assembly (Common Controls, say) is one more DLL that the loader maps at start.
    if root.find(".//{%s}dependency" % ASM_V1) is not None:
        failures.append("manifest: a dependency on another assembly, loaded with the exe")

    identity = root.find("{%s}assemblyIdentity" % ASM_V1)
    want_identity = {"type": "win32", "name": "Quorbit", "processorArchitecture": "x86",
                     "version": "%d.%d.%d.%d" % version_numbers(version)}
    if identity is None or any(identity.get(k) != v for k, v in want_identity.items()):
        failures.append("manifest: assemblyIdentity is %s, want %s"
                        % (None if identity is None else identity.attrib, want_identity))

    levels = list(root.iter("{%s}requestedExecutionLevel" % ASM_V3))
    anywhere = [e for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    path = "{0}trustInfo/{0}security/{0}requestedPrivileges/{0}requestedExecutionLevel".format("{%s}" % ASM_V3)
    placed = root.findall(path)
    facts.append("execution level: %s" % ", ".join("%s uiAccess=%s" % (e.get("level"), e.get("uiAccess"))
                                                   for e in anywhere))
    if len(anywhere) != 1 or len(levels) != 1 or len(placed) != 1:
        failures.append("manifest: want exactly one requestedExecutionLevel, in asm.v3 trustInfo/security/"
                        "requestedPrivileges (found %d, %d in asm.v3, %d in place)"
                        % (len(anywhere), len(levels), len(placed)))
    for element in anywhere:
        if element.get("level") != "asInvoker" or element.get("uiAccess", "false") != "false":
            failures.append("manifest: requestedExecutionLevel level=%r uiAccess=%r, want asInvoker without uiAccess"
                            % (element.get("level"), element.get("uiAccess")))

    found = [e.get("Id", "").lower() for e in root.iter("{%s}supportedOS" % COMPATIBILITY_V1)]
    placed = root.findall("{0}compatibility/{0}application/{0}supportedOS".format("{%s}" % COMPATIBILITY_V1))
    facts.append("supportedOS: %s" % ", ".join(SUPPORTED_OS.get(i, i) for i in found))
    if sorted(found) != sorted(SUPPORTED_OS) or len(placed) != len(found):
        missing = [name for guid, name in SUPPORTED_OS.items() if guid not in found]
        failures.append("manifest: supportedOS entries %s, want Vista to 10/11 once each in compatibility/application"
                        " (missing: %s)" % (found, ", ".join(missing) or "none"))


def check_certificates(image, failures, facts):
    """An Authenticode signature is the certificate table, found by file offset, not by address. It must
    end the file, so that nothing can hide after it. Returns the size of the image without it."""
    data = image.data
    offset, size = image.directories[DIR_SECURITY]
    if (offset, size) == (0, 0):
        if len(data) != image.sections_end:
            failures.append("%d bytes after the last section, where nothing belongs" % (len(data) - image.sections_end))
        return len(data)
    facts.append("certificate table: %d bytes at %#x" % (size, offset))
    if offset + size != len(data):
        failures.append("%d bytes after the certificate table, which must end the file"
                        % (len(data) - offset - size))
    if offset % 8 or offset < image.sections_end or offset + size > len(data):
        failures.append("certificate table at %#x, size %d: not 8-byte aligned after the sections (which end at %#x)"
                        % (offset, size, image.sections_end))
        return len(data)
    at = offset
    while at < offset + size:
        if at + 8 > offset + size:
            failures.append("certificate table: a truncated entry at %#x" % at)
            break
        length, revision, kind = struct.unpack_from("<IHH", data, at)
        if length < 8 or at + length > offset + size:
            failures.append("certificate table: an entry of %d bytes at %#x runs past the table" % (length, at))
            break
        if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
            failures.append("certificate table: an entry of revision %#x, type %d, not an Authenticode signature"
                            % (revision, kind))
        at += (length + 7) & ~7
    return offset


def check(data, version):
    """Returns (failures, facts) for the bytes of an exe that should be of this version ("1.02")."""
    failures, facts = [], []
    try:
        image = Image(data)
    except (BadImage, struct.error, ValueError) as error:
        return ["not a readable PE file: %s" % error], facts

    facts.append("size %d bytes, machine %#x, subsystem %d, subsystem version %d.%02d"
                 % ((len(data), image.machine, image.subsystem) + image.subsystem_version))
    image_size = check_certificates(image, failures, facts)
    if image_size > MAX_SIZE:
        failures.append("size %d bytes, more than %d" % (image_size, MAX_SIZE))
    if image.machine != IMAGE_FILE_MACHINE_I386 or image.magic != 0x10B:
        failures.append("machine %#x (optional header %#x), want i386 PE32" % (image.machine, image.magic))
    if image.subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        failures.append("subsystem %d, want the console (3)" % image.subsystem)
    if image.subsystem_version > MAX_SUBSYSTEM_VERSION:
        failures.append("subsystem version %d.%02d, more than Windows XP's %d.%02d"
                        % (image.subsystem_version + MAX_SUBSYSTEM_VERSION))

    dlls = [dll for dll, _, _ in image.imports]
    facts.append("imports: %s" % "; ".join("%s (%d functions)" % (dll, len(f)) for dll, _, f in image.imports))
    if sorted(dlls) != sorted(IMPORTED_DLLS):
        failures.append("imports %s, want exactly %s" % (dlls, IMPORTED_DLLS))
    for dll, _, functions in image.imports:
        if any(name.lower() == "iswow64process" for name, _ in functions):
            failures.append("%s!IsWow64Process is imported: Windows without it would refuse to load the exe" % dll)
        names = {name for name, _ in functions}
        expected = IMPORTED_FUNCTIONS.get(dll, set())
        if names != expected:
            failures.append("imports from %s: %s more, %s missing, against the list of expected imports"
                            % (dll, sorted(names - expected) or "none", sorted(expected - names) or "none"))
    for index, what in ((DIR_DELAY_IMPORT, "delay-load"), (DIR_BOUND_IMPORT, "bound import")):
        if image.directories[index] != (0, 0):
            failures.append("a %s directory: more DLLs than the import table names" % what)

    # Reproducible builds: nothing that changes with the clock.
    if image.timestamp != 0:
        failures.append("COFF header timestamp %#x, want 0" % image.timestamp)
    if image.directories[DIR_DEBUG] != (0, 0):
        failures.append("a debug directory (it carries timestamps and build paths)")
    if any(image.resource_timestamps):
        failures.append("resource directory timestamps %s, want 0" % image.resource_timestamps)

    versions = [(k, v) for k, v in image.resources.items() if k[0] == RT_VERSION]
    manifests = [(k, v) for k, v in image.resources.items() if k[0] == RT_MANIFEST]
    if len(versions) != 1:
        failures.append("%d version resources, want one" % len(versions))
    else:
        try:
            check_version(versions[0][1][1], version, failures, facts)
        except (BadImage, struct.error, UnicodeDecodeError) as error:
            failures.append("version resource unreadable: %s" % error)
    # ID 1 is the manifest that the loader applies to an exe.
    if len(manifests) != 1 or manifests[0][0][1] != 1:
        failures.append("manifest resources %s, want one with ID 1" % [k for k, _ in manifests])
    if manifests:
        check_manifest(manifests[0][1][1], version, failures, facts)
    return failures, facts


def resource_version(data):
    """The ProductVersion string of the exe's version resource, or None."""
    try:
        image = Image(data)
        resource = next(v for k, v in image.resources.items() if k[0] == RT_VERSION)[1]
        (_, _, _, children), _ = read_version_block(resource, 0)
        for block in children:
            for _, _, _, strings in (block[3] if block[0] == "StringFileInfo" else []):
                for name, value, _, _ in strings:
                    if name == "ProductVersion":
                        return text(value)
    except (BadImage, StopIteration, struct.error, UnicodeDecodeError, ValueError):
        pass
    return None


# --- Self-test: each fault is put into a copy of a good exe, and the check must name it --------------

def patched(data, offset, new):
    copy = bytearray(data)
    copy[offset:offset + len(new)] = new
    return bytes(copy)


def replace_in(data, start, region, old, new):
    """Replaces old by new (same length) inside the region that begins at start."""
    assert len(old) == len(new), (old, new)
    at = region.find(old)
    if at < 0:
        raise BadImage("self-test: %r not found" % old)
    return patched(data, start + at, new)


def utf16(value):
    return value.encode("utf-16-le")


def signed_copy(data):
    """The exe with a certificate table of one well-formed (if meaningless) Authenticode entry."""
    image = Image(data)
    body = data + bytes(-len(data) % 8)
    entry = struct.pack("<IHH", 8 + 40, WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA) + bytes(40)
    signed = body + entry
    return patched(signed, image.directories_at + 8 * DIR_SECURITY, struct.pack("<II", len(body), len(entry)))


def faults(data, version_text):
    image = Image(data)
    version_start, version = next(v for k, v in image.resources.items() if k[0] == RT_VERSION)
    numbers = version_numbers(version_text)
    # Another version of the same length: the last digit changed.
    other_text = version_text[:-1] + ("1" if version_text[-1] != "1" else "2")
    other_numbers = version_numbers(other_text)
    manifest_start, manifest = next(v for k, v in image.resources.items() if k[0] == RT_MANIFEST)
    msvcrt = next(offset for dll, offset, _ in image.imports if dll == "msvcrt.dll")
    process = next(offset for _, _, functions in image.imports for name, offset in functions
                   if name == "GetCurrentProcess")
    sleep = next(offset for _, _, functions in image.imports for name, offset in functions if name == "Sleep")
    yield "machine", "x86-64 machine", patched(data, image.coff, struct.pack("<H", 0x8664))
    yield "subsystem", "GUI subsystem", patched(data, image.optional + 68, struct.pack("<H", 2))
    yield "subsystem version", "subsystem version 6.0", patched(data, image.optional + 48, struct.pack("<HH", 6, 0))
    yield "imports", "msvcr7.dll instead of msvcrt.dll", patched(data, msvcrt, b"msvcr7.dll")
    yield "IsWow64Process", "IsWow64Process imported", patched(data, process, b"IsWow64Process\0")
    yield "imports from KERNEL32.dll", "Beep imported instead of Sleep", patched(data, sleep, b"Beep\0")
    yield "delay-load", "a delay-load directory", patched(data, image.optional + 96 + 8 * DIR_DELAY_IMPORT,
                                                          struct.pack("<II", 0x1000, 32))
    yield "timestamp", "a link timestamp", patched(data, image.coff + 4, struct.pack("<I", 0x5F5E1000))
    yield "after the last section", "bytes appended to the unsigned file", data + b"hidden"
    yield "after the certificate table", "bytes appended after the signature", signed_copy(data) + b"hidden"
    yield "not an Authenticode signature", "a certificate entry of another type", patched(
        signed_copy(data), len(data) + (-len(data) % 8) + 6, struct.pack("<H", 1))
    section_table = image.optional + image.u16(image.coff + 16)
    last = max(range(len(image.sections)), key=lambda i: image.sections[i][3])
    grown = patched(data, section_table + 40 * last + 16,
                    struct.pack("<I", image.u32(section_table + 40 * last + 16) + MAX_SIZE))
    yield "size", "50 KiB", grown + bytes(MAX_SIZE)
    yield "FileVersion", "FileVersion " + other_text, replace_in(data, version_start, version,
                                                                  utf16("FileVersion\0\0" + version_text + "\0"),
                                                                  utf16("FileVersion\0\0" + other_text + "\0"))
    yield "OriginalFilename", "OriginalFilename Quorbix.exe", replace_in(data, version_start, version,
                                                                        utf16("Quorbit.exe"), utf16("Quorbix.exe"))
    yield "file or product version", "fixed file version %d.%d" % other_numbers[:2], replace_in(
        data, version_start, version, struct.pack("<I", numbers[0] << 16 | numbers[1]),
        struct.pack("<I", other_numbers[0] << 16 | other_numbers[1]))
    # The manifest's faults change its length, so they go to the manifest check alone.
    text = manifest.decode("utf-8")
    trust = '<trustInfo xmlns="%s">' % ASM_V3
    for expected, description, edits in (
            ("requireAdministrator", "elevation requested", [('"asInvoker"', '"requireAdministrator"')]),
            ("highestAvailable", "elevation when available", [('"asInvoker"', '"highestAvailable"')]),
            ("uiAccess", "uiAccess true", [('uiAccess="false"', 'uiAccess="true"')]),
            ("Windows Vista", "Vista entry missing", [("e2011457-1546-43c5-a5fe-008deee3d3f0", "")]),
            ("namespace declared twice", "KB 921337's double declaration",
             [(trust, '<ms_asmv3:trustInfo xmlns:ms_asmv3="%s" xmlns="%s">' % (ASM_V3, ASM_V3)),
              ("</trustInfo>", "</ms_asmv3:trustInfo>")]),
            ("XP refuses", "trustInfo without a namespace", [(trust, "<trustInfo>")]),
            ("not well-formed", "broken XML", [("</assembly>", "</assembly")]),
            ("dependency", "Common Controls 6 asked for", [(trust, '<dependency><dependentAssembly><assemblyIdentity '
                                                                   'type="win32" name="Microsoft.Windows.Common-Controls"'
                                                                   ' version="6.0.0.0"/></dependentAssembly></dependency>'
                                                                   + trust)]),
            ("assemblyIdentity", "identity version %d.%d.%d.%d" % other_numbers,
             [('version="%d.%d.%d.%d"' % numbers, 'version="%d.%d.%d.%d"' % other_numbers)])):
        broken = text
        for old, new in edits:
            if old not in broken:
                raise BadImage("self-test: %r is not in the manifest" % old)
            broken = broken.replace(old, new)
        yield expected, description, ("manifest", broken.encode("utf-8"))


def tally(results):
    """Self-test results, (words the check must say, fault, what the check said) each: prints the
    faults that were missed and a count; True when every one was caught."""
    missed = 0
    for expected, description, failures in results:
        if not any(expected.lower() in failure.lower() for failure in failures):
            missed += 1
            print("SELF-TEST FAIL: %s was not reported as %r; the check said: %s"
                  % (description, expected, failures or "nothing"))
    print("self-test: %d faults caught, %d missed" % (len(results) - missed, missed))
    return missed == 0


def report(name, failures, facts):
    """Prints what a check found out and its faults; True when there are none."""
    for fact in facts:
        print("  " + fact)
    for failure in failures:
        print("FAIL: " + failure)
    print("%s: %s" % (name, "%d faults" % len(failures) if failures else "ok"))
    return not failures


def self_test(data, version):
    # A signature where it belongs is no fault.
    sound, _ = check(signed_copy(data), version)
    if sound:
        print("SELF-TEST FAIL: a well-placed certificate table was reported: %s" % sound)
    results = []
    for expected, description, broken in faults(data, version):
        if isinstance(broken, tuple):
            failures = []
            check_manifest(broken[1], version, failures, [])
        else:
            failures, _ = check(broken, version)
        results.append((expected, description, failures))
    return tally(results) and not sound


def main(arguments):
    version = None
    if arguments[:1] == ["--version"] and len(arguments) >= 2:
        version, arguments = arguments[1], arguments[2:]
    elif arguments[:1] == ["--version-file"] and len(arguments) >= 2:
        with open(arguments[1], encoding="ascii") as version_file:
            version, arguments = version_file.read().strip(), arguments[2:]
    run_self_test = arguments[:1] == ["--self-test"]
    if run_self_test:
        arguments = arguments[1:]
    if len(arguments) != 1:
        print(__doc__)
        return 2
    with open(arguments[0], "rb") as exe:
        data = exe.read()
    version = version or resource_version(data) or "(none)"
    try:
        version_numbers(version)
    except ValueError:
        print("FAIL: version %r is not a version" % version)
        return 1
    failures, facts = check(data, version)
    if not report(arguments[0], failures, ["version %s" % version] + facts):
        return 1
    if run_self_test and not self_test(data, version):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

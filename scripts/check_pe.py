#!/usr/bin/env python3
# Reads a built Quorbit.exe as Windows would and checks headers, imports, version resource, manifest and,
# in a signed file, where the Authenticode signature sits. scripts/package.sh runs it on every release.
"""Usage: check_pe.py [--version V | --version-file FILE] QUORBIT_EXE
Checks the file; prints what it found, a FAIL line for each fault, and ends with status 1 on any.
--version V: the version the build says ("1.02"); --version-file FILE: the same, read from the build's
version.txt; without either, the version resource's ProductVersion is taken, and everything else must
agree with it.

pefile reads the headers, the imports, the resources and the version information; what it warns about
is a fault too, as a loader may read such a file otherwise. By hand: the certificate table's entries
and the manifest's XML, which pefile does not read."""

import re
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

# The image, signature left out: what the signer adds depends on its certificate chain.
MAX_SIZE = 48 * 1024
# Windows XP runs images whose subsystem version is 5.01 or lower.
MAX_SUBSYSTEM_VERSION = (5, 1)
IMPORTED_DLLS = ["KERNEL32.dll", "msvcrt.dll"]
# The functions the exe may import, by DLL, in two parts; each is in Windows XP's DLLs, and a new one must be checked
# against XP before it is added. The tool's own calls (src/) must all be there: the console, the probe's
# LoadLibraryA, GetProcAddress, FreeLibrary and GetCurrentProcess, SetConsoleCtrlHandler for the help's Ctrl+C
# handler, the zero-time wait on the keyboard as it opens, and the C runtime's that it calls.
TOOL_FUNCTIONS = {
    "KERNEL32.dll": {
        "CloseHandle", "CreateFileA", "FillConsoleOutputAttribute", "FillConsoleOutputCharacterA", "FreeLibrary",
        "GetConsoleMode", "GetConsoleScreenBufferInfo", "GetCurrentProcess", "GetNumberOfConsoleInputEvents",
        "GetProcAddress", "GetStdHandle", "LoadLibraryA", "PeekConsoleInputA", "ReadConsoleInputA",
        "SetConsoleCtrlHandler", "SetConsoleCursorPosition", "SetConsoleMode", "SetConsoleTextAttribute", "Sleep",
        "WaitForSingleObject", "WriteConsoleA"},
    "msvcrt.dll": {"_vsnprintf", "exit", "strcmp", "vprintf"},
}
# What the mingw-w64 start-up and C runtime need. That differs between mingw-w64's versions (Debian 13's no longer
# imports GetStartupInfoA and __p__acmdln), so any of these may be missing.
START_UP_FUNCTIONS = {
    "KERNEL32.dll": {
        "DeleteCriticalSection", "EnterCriticalSection", "GetLastError", "GetModuleHandleA", "GetModuleHandleW",
        "GetStartupInfoA", "InitializeCriticalSection", "LeaveCriticalSection", "SetUnhandledExceptionFilter",
        "TlsGetValue", "VirtualProtect", "VirtualQuery"},
    "msvcrt.dll": {
        "__getmainargs", "__initenv", "__p__acmdln", "__p__commode", "__p__fmode", "__set_app_type",
        "__setusermatherr", "_amsg_exit", "_cexit", "_errno", "_initterm", "_iob", "_onexit", "abort", "calloc",
        "fprintf", "free", "fwrite", "malloc", "memcpy", "realloc", "signal", "strlen", "strncmp", "vfprintf"},
}
IMPORTED_FUNCTIONS = {dll: TOOL_FUNCTIONS[dll] | START_UP_FUNCTIONS[dll] for dll in IMPORTED_DLLS}

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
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


def version_numbers(text):
    """"1.02" -> (1, 2, 0, 0), as the version resource and the manifest write it."""
    parts = [int(part) for part in text.split(".")]
    if not 1 <= len(parts) <= 4:
        raise ValueError("version %r" % text)
    return tuple(parts + [0] * (4 - len(parts)))


def load(data):
    """The bytes of an exe as pefile reads them; pefile.PEFormatError where it cannot."""
    return pefile.PE(data=data)


def directory(pe, name):
    """(address, size) of a data directory ("SECURITY", "DEBUG"...); (0, 0) where the header has none."""
    index = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_" + name]
    entries = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    return (entries[index].VirtualAddress, entries[index].Size) if index < len(entries) else (0, 0)


def sections_end(pe):
    """Where the last section's bytes in the file end."""
    return max((s.PointerToRawData + s.SizeOfRawData for s in pe.sections), default=0)


def imports(pe):
    """[(dll, [function])] of the import directory; a function imported by ordinal is "#N"."""
    return [(entry.dll.decode("latin-1"),
             [f.name.decode("latin-1") if f.name else "#%d" % f.ordinal for f in entry.imports])
            for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def resources(pe):
    """({(type, name, language): data}, [the timestamp of every resource directory])."""
    found, timestamps = {}, []

    def walk(node, path):
        timestamps.append(node.struct.TimeDateStamp)
        for entry in node.entries:
            key = path + (entry.id if entry.name is None else str(entry.name),)
            if hasattr(entry, "directory"):
                walk(entry.directory, key)
            else:
                found[key] = pe.get_data(entry.data.struct.OffsetToData, entry.data.struct.Size)

    if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        walk(pe.DIRECTORY_ENTRY_RESOURCE, ())
    return found, timestamps


def file_info(pe, key):
    """The StringFileInfo or VarFileInfo blocks of the (first) version resource."""
    return [block for block in (pe.FileInfo[0] if getattr(pe, "FileInfo", None) else []) if block.Key == key]


def string_tables(pe):
    return [table for block in file_info(pe, b"StringFileInfo") for table in block.StringTable]


def check_version(pe, version, failures, facts):
    if not getattr(pe, "VS_VERSIONINFO", None) or not getattr(pe, "VS_FIXEDFILEINFO", None):
        failures.append("version resource: not a VS_VERSION_INFO block with fixed file information")
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    file_version = numbers(fixed.FileVersionMS, fixed.FileVersionLS)
    product_version = numbers(fixed.ProductVersionMS, fixed.ProductVersionLS)
    facts.append("file version %d.%d.%d.%d, product version %d.%d.%d.%d" % (file_version + product_version))
    if fixed.Signature != 0xFEEF04BD:
        failures.append("version resource: fixed file information signature is %#x" % fixed.Signature)
    if file_version != version_numbers(version) or product_version != version_numbers(version):
        failures.append("version resource: file or product version is not %d.%d.%d.%d" % version_numbers(version))
    if fixed.FileFlags != 0:
        failures.append("version resource: flags %#x (debug, prerelease, patched or private build)" % fixed.FileFlags)
    if fixed.FileOS != 0x40004 or fixed.FileType != 1:
        failures.append("version resource: not a Windows NT application (os %#x, type %d)"
                        % (fixed.FileOS, fixed.FileType))
    if fixed.FileDateMS or fixed.FileDateLS:
        failures.append("version resource: carries a file date")

    tables = string_tables(pe)
    translations = [var for block in file_info(pe, b"VarFileInfo") for var in block.Var
                    if b"Translation" in getattr(var, "entry", {})]
    if len(tables) != 1:
        failures.append("version resource: %d string tables, want one" % len(tables))
        return
    table_key = tables[0].LangID.decode("latin-1")
    values = {name.decode("latin-1"): value.decode("latin-1") for name, value in tables[0].entries.items()}
    facts.append("strings (%s): %s" % (table_key, ", ".join("%s=%r" % item for item in sorted(values.items()))))
    want = {"FileVersion": version, "ProductVersion": version, "OriginalFilename": "Quorbit.exe",
            "ProductName": "Quorbit", "InternalName": "Quorbit"}
    for name, value in want.items():
        if values.get(name) != value:
            failures.append("version resource: %s is %r, want %r" % (name, values.get(name), value))
    if not values.get("FileDescription", "").strip():
        failures.append("version resource: no FileDescription")
    # pefile keeps the last language and code page of a Translation value: one pair is 4 bytes.
    if len(translations) != 1 or translations[0].ValueLength != 4:
        failures.append("version resource: no single Translation entry")
    else:
        language, codepage = (int(word, 16) for word in translations[0].entry[b"Translation"].split())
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


def check_certificates(pe, data, failures, facts):
    """An Authenticode signature is the certificate table, found by file offset, not by address. It must
    end the file, so that nothing can hide after it. Returns the size of the image without it."""
    offset, size = directory(pe, "SECURITY")
    end = sections_end(pe)
    if (offset, size) == (0, 0):
        if len(data) != end:
            failures.append("%d bytes after the last section, where nothing belongs" % (len(data) - end))
        return len(data)
    facts.append("certificate table: %d bytes at %#x" % (size, offset))
    if offset + size != len(data):
        failures.append("%d bytes after the certificate table, which must end the file"
                        % (len(data) - offset - size))
    if offset % 8 or offset < end or offset + size > len(data):
        failures.append("certificate table at %#x, size %d: not 8-byte aligned after the sections (which end at %#x)"
                        % (offset, size, end))
        return len(data)
    # WIN_CERTIFICATE entries, each 8-byte aligned: pefile does not read them.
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
        pe = load(data)
    except pefile.PEFormatError as error:
        return ["not a readable PE file: %s" % error], facts
    failures.extend("pefile: %s" % warning for warning in pe.get_warnings())

    machine, magic = pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.Magic
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    subsystem_version = (pe.OPTIONAL_HEADER.MajorSubsystemVersion, pe.OPTIONAL_HEADER.MinorSubsystemVersion)
    facts.append("size %d bytes, machine %#x, subsystem %d, subsystem version %d.%02d"
                 % ((len(data), machine, subsystem) + subsystem_version))
    image_size = check_certificates(pe, data, failures, facts)
    if image_size > MAX_SIZE:
        failures.append("size %d bytes, more than %d" % (image_size, MAX_SIZE))
    if machine != IMAGE_FILE_MACHINE_I386 or magic != pefile.OPTIONAL_HEADER_MAGIC_PE:
        failures.append("machine %#x (optional header %#x), want i386 PE32" % (machine, magic))
    if subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        failures.append("subsystem %d, want the console (3)" % subsystem)
    if subsystem_version > MAX_SUBSYSTEM_VERSION:
        failures.append("subsystem version %d.%02d, more than Windows XP's %d.%02d"
                        % (subsystem_version + MAX_SUBSYSTEM_VERSION))

    imported = imports(pe)
    dlls = [dll for dll, _ in imported]
    facts.append("imports: %s" % "; ".join("%s (%d functions)" % (dll, len(f)) for dll, f in imported))
    if sorted(dlls) != sorted(IMPORTED_DLLS):
        failures.append("imports %s, want exactly %s" % (dlls, IMPORTED_DLLS))
    for dll, functions in imported:
        if any(name.lower() == "iswow64process" for name in functions):
            failures.append("%s!IsWow64Process is imported: Windows without it would refuse to load the exe" % dll)
        more = set(functions) - IMPORTED_FUNCTIONS.get(dll, set())
        missing = TOOL_FUNCTIONS.get(dll, set()) - set(functions)
        if more or missing:
            failures.append("imports from %s: %s more, %s of the tool's own missing, against the list of expected "
                            "imports" % (dll, sorted(more) or "none", sorted(missing) or "none"))
    for name, what in (("DELAY_IMPORT", "delay-load"), ("BOUND_IMPORT", "bound import")):
        if directory(pe, name) != (0, 0):
            failures.append("a %s directory: more DLLs than the import table names" % what)

    # Reproducible builds: nothing that changes with the clock.
    if pe.FILE_HEADER.TimeDateStamp != 0:
        failures.append("COFF header timestamp %#x, want 0" % pe.FILE_HEADER.TimeDateStamp)
    if directory(pe, "DEBUG") != (0, 0):
        failures.append("a debug directory (it carries timestamps and build paths)")
    found, timestamps = resources(pe)
    if any(timestamps):
        failures.append("resource directory timestamps %s, want 0" % timestamps)

    versions = [key for key in found if key[0] == RT_VERSION]
    manifests = [(key, value) for key, value in found.items() if key[0] == RT_MANIFEST]
    if len(versions) != 1:
        failures.append("%d version resources, want one" % len(versions))
    else:
        check_version(pe, version, failures, facts)
    # ID 1 is the manifest that the loader applies to an exe.
    if len(manifests) != 1 or manifests[0][0][1] != 1:
        failures.append("manifest resources %s, want one with ID 1" % [key for key, _ in manifests])
    if manifests:
        check_manifest(manifests[0][1], version, failures, facts)
    return failures, facts


def is_signed(data):
    """Whether the exe has a certificate table (is signed, well or not)."""
    return directory(load(data), "SECURITY") != (0, 0)


def resource_version(data):
    """The ProductVersion string of the exe's version resource, or None."""
    try:
        tables = string_tables(load(data))
    except pefile.PEFormatError:
        return None
    value = tables[0].entries.get(b"ProductVersion") if tables else None
    return value.decode("latin-1") if value is not None else None


def report(name, failures, facts):
    """Prints what a check found out and its faults; True when there are none."""
    for fact in facts:
        print("  " + fact)
    for failure in failures:
        print("FAIL: " + failure)
    print("%s: %s" % (name, "%d faults" % len(failures) if failures else "ok"))
    return not failures


def main(arguments):
    version = None
    if arguments[:1] == ["--version"] and len(arguments) >= 2:
        version, arguments = arguments[1], arguments[2:]
    elif arguments[:1] == ["--version-file"] and len(arguments) >= 2:
        with open(arguments[1], encoding="ascii") as version_file:
            version, arguments = version_file.read().strip(), arguments[2:]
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
    return 0 if report(arguments[0], failures, ["version %s" % version] + facts) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

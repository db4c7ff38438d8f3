#!/usr/bin/env python3
# Reads the package managers' manifests of a release as winget and Scoop would, and holds them to the release's zip.
"""Usage: check_manifests.py DIST MANIFESTS
Checks the manifests that scripts/manifests.py wrote into MANIFESTS for the release in DIST; prints what it found,
a FAIL line for each fault, and ends with status 1 on any (2 for a wrong command line).

MANIFESTS holds winget/ (the version, installer and default locale manifests of one package) and
scoop/quorbit.json, nothing else. Each is valid by its schema in packaging/schemas/, and each winget file opens
with the schema header that `winget validate` looks for. Every version in them is the zip's; every URL of the
zip is the release v<version> of one GitHub repository; its SHA-256 is the zip's; the command is Quorbit.exe in
the zip; and Scoop's autoupdate, applied to this version, gives this URL and finds this SHA-256 in DIST's
SHA256SUMS. Debian's /usr/bin/python3, with python3-yaml and python3-jsonschema."""

import hashlib
import io
import json
import pathlib
import re
import sys
import zipfile

import jsonschema
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCHEMAS = ROOT / "packaging" / "schemas"
ZIP_NAME = re.compile(r"^Quorbit-([0-9]+\.[0-9]+)-win32\.zip$")
RELEASE_URL = re.compile(r"^https://github\.com/([^/]+/[^/]+)/releases/download/v([^/]+)/([^/]+)$")
HEADER = re.compile(r"^# yaml-language-server: \$schema=https://aka\.ms/winget-manifest\.(\w+)\.([0-9.]+)\.schema\.json$")
# The winget set, by its ManifestType: the file's name after the identifier, and its schema.
WINGET = {
    "version": (".yaml", "winget-version.schema.json"),
    "installer": (".installer.yaml", "winget-installer.schema.json"),
    "defaultLocale": (".locale.{locale}.yaml", "winget-defaultlocale.schema.json"),
}
SCOOP = "quorbit.json"
# What Scoop's autoupdate puts for the placeholders of a hash's regex (its lib/autoupdate.ps1).
SCOOP_SHA256 = "([a-fA-F0-9]{64})"


def schema_faults(name, document, schema_file):
    schema = json.loads((SCHEMAS / schema_file).read_text())
    validator = jsonschema.Draft7Validator(schema)
    return [f"{name}: {'/'.join(map(str, error.absolute_path)) or 'the manifest'}: {error.message}"
            for error in sorted(validator.iter_errors(document), key=lambda e: list(map(str, e.absolute_path)))]


def read_winget(folder, faults):
    """{ManifestType: (file name, fields)} of the winget set in FOLDER, each checked by its schema."""
    found = {}
    for path in sorted(folder.glob("*")) if folder.is_dir() else []:
        text = path.read_text(encoding="utf-8")
        try:
            fields = yaml.safe_load(text)
        except yaml.YAMLError as error:
            faults.append(f"winget/{path.name}: not YAML ({error})")
            continue
        kind = fields.get("ManifestType") if isinstance(fields, dict) else None
        if kind not in WINGET or kind in found:
            faults.append(f"winget/{path.name}: ManifestType {kind!r}, want one each of {sorted(WINGET)}")
            continue
        header = HEADER.match(text.splitlines()[0]) if text else None
        if not header or header.groups() != (kind.lower(), str(fields.get("ManifestVersion"))):
            faults.append(f"winget/{path.name}: its first line is not the schema header of a {kind} manifest "
                          f"{fields.get('ManifestVersion')}")
        faults.extend(schema_faults(f"winget/{path.name}", fields, WINGET[kind][1]))
        found[kind] = (path.name, fields)
    missing = sorted(set(WINGET) - set(found))
    if missing:
        faults.append(f"winget/: no {', '.join(missing)} manifest")
    return found


def check(dist, manifests):
    """(faults, facts) for the manifests in MANIFESTS, held to the release in DIST."""
    faults, facts = [], []
    zips = [path for path in dist.iterdir() if ZIP_NAME.match(path.name)] if dist.is_dir() else []
    if len(zips) != 1:
        return [f"{dist}: want exactly one Quorbit-<version>-win32.zip, found {len(zips)}"], facts
    zip_name, zip_bytes = zips[0].name, zips[0].read_bytes()
    version, digest = ZIP_NAME.match(zip_name).group(1), hashlib.sha256(zip_bytes).hexdigest()
    with zipfile.ZipFile(io.BytesIO(zip_bytes)) as archive:
        entries = archive.namelist()
    facts.append(f"the release: {zip_name}, version {version}, SHA-256 {digest}")
    listed = sorted(p.relative_to(manifests).as_posix() for p in manifests.rglob("*") if p.is_file())
    extra = [name for name in listed if not name.startswith("winget/") and name != f"scoop/{SCOOP}"]
    if extra:
        faults.append(f"{manifests} holds {extra}, which no package manager reads")

    winget = read_winget(manifests / "winget", faults)
    repositories = set()

    def zip_url(where, url):
        """The URL must be the zip of this version's release; notes the repository it names."""
        match = RELEASE_URL.match(url or "")
        if not match or match.group(2) != version or match.group(3) != zip_name:
            faults.append(f"{where}: {url!r} is not {zip_name} of the release v{version}")
        else:
            repositories.add(match.group(1))

    for kind, (name, fields) in winget.items():
        if fields.get("PackageVersion") != version:
            faults.append(f"winget/{name}: PackageVersion {fields.get('PackageVersion')!r}, the zip's version is {version}")
    identifiers = {fields.get("PackageIdentifier") for _, fields in winget.values()}
    if len(identifiers) > 1:
        faults.append(f"winget/: the files name different packages: {sorted(map(str, identifiers))}")
    if "version" in winget and "defaultLocale" in winget:
        name, fields = winget["version"]
        locale = winget["defaultLocale"][1].get("PackageLocale")
        if fields.get("DefaultLocale") != locale:
            faults.append(f"winget/{name}: DefaultLocale {fields.get('DefaultLocale')!r}, the locale manifest is {locale!r}")
        for kind, (file_name, fields) in winget.items():
            want = f"{fields.get('PackageIdentifier')}{WINGET[kind][0].format(locale=locale)}"
            if file_name != want:
                faults.append(f"winget/{file_name}: a {kind} manifest is named {want}")
    if "installer" in winget:
        name, fields = winget["installer"]
        for installer in fields.get("Installers") or []:
            zip_url(f"winget/{name}: InstallerUrl", installer.get("InstallerUrl"))
            if str(installer.get("InstallerSha256", "")).lower() != digest:
                faults.append(f"winget/{name}: InstallerSha256 {installer.get('InstallerSha256')}, the zip's SHA-256 "
                              f"is {digest}")
        nested = fields.get("NestedInstallerFiles") or []
        if fields.get("InstallerType") != "zip" or fields.get("NestedInstallerType") != "portable" or \
                [(n.get("RelativeFilePath"), n.get("PortableCommandAlias")) for n in nested] != [("Quorbit.exe", "Quorbit")]:
            faults.append(f"winget/{name}: want the zip's Quorbit.exe as its one portable nested installer, command Quorbit")
        for file in nested:
            if file.get("RelativeFilePath") not in entries:
                faults.append(f"winget/{name}: {file.get('RelativeFilePath')!r} is not in {zip_name}")

    scoop_path = manifests / "scoop" / SCOOP
    try:
        scoop = json.loads(scoop_path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        faults.append(f"scoop/{SCOOP}: {error}")
        scoop = None
    if isinstance(scoop, dict):
        faults.extend(schema_faults(f"scoop/{SCOOP}", scoop, "scoop.schema.json"))
        if scoop.get("version") != version:
            faults.append(f"scoop/{SCOOP}: version {scoop.get('version')!r}, the zip's version is {version}")
        if str(scoop.get("hash", "")).lower().removeprefix("sha256:") != digest:
            faults.append(f"scoop/{SCOOP}: hash {scoop.get('hash')}, the zip's SHA-256 is {digest}")
        zip_url(f"scoop/{SCOOP}: url", scoop.get("url"))
        if scoop.get("bin") not in entries:
            faults.append(f"scoop/{SCOOP}: bin {scoop.get('bin')!r} is not in {zip_name}")
        faults.extend(scoop_update_faults(scoop, dist, version, zip_name, digest))
        home = scoop.get("homepage")
        if (scoop.get("checkver") or {}).get("github") != home or \
                any(home != f"https://github.com/{repository}" for repository in repositories):
            faults.append(f"scoop/{SCOOP}: checkver's github and the homepage must both be the repository of the release")
    if len(repositories) > 1:
        faults.append(f"the manifests name the zip of different repositories: {sorted(repositories)}")
    facts.append(f"manifests: {listed}, of the repository {', '.join(sorted(repositories)) or '?'}")
    return faults, facts


def scoop_update_faults(scoop, dist, version, zip_name, digest):
    """What Scoop's autoupdate would do wrong for this very version: its URL and the hash it finds in SHA256SUMS."""
    update = scoop.get("autoupdate") or {}
    url = str(update.get("url", "")).replace("$version", version)
    if url != scoop.get("url"):
        return [f"scoop/{SCOOP}: autoupdate's url gives {url!r} for version {version}, not the url"]
    baseurl = url.rsplit("/", 1)[0]
    hash_url = str((update.get("hash") or {}).get("url", "")).replace("$baseurl", baseurl).replace("$url", url)
    if hash_url != f"{baseurl}/SHA256SUMS":
        return [f"scoop/{SCOOP}: autoupdate's hash url gives {hash_url!r}, not the release's SHA256SUMS"]
    regex = str((update.get("hash") or {}).get("regex", "")).replace("$sha256", SCOOP_SHA256)
    regex = regex.replace("$basename", re.escape(zip_name))
    try:
        found = re.search(regex, (dist / "SHA256SUMS").read_text(), re.MULTILINE)
    except (OSError, re.error) as error:
        return [f"scoop/{SCOOP}: autoupdate's hash cannot be read from SHA256SUMS: {error}"]
    if not found or found.group(1).lower() != digest:
        return [f"scoop/{SCOOP}: autoupdate's hash regex finds {found.group(1) if found else 'nothing'} in "
                f"SHA256SUMS, the zip's SHA-256 is {digest}"]
    return []


def main(arguments):
    if len(arguments) != 2:
        print(__doc__)
        return 2
    faults, facts = check(pathlib.Path(arguments[0]), pathlib.Path(arguments[1]))
    for fact in facts:
        print(fact)
    for fault in faults:
        print(f"FAIL: {fault}")
    if not faults:
        print(f"{arguments[1]}: the manifests are valid and name the release's zip")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

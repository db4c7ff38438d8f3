#!/usr/bin/env python3
"""The package managers' manifests of a release, made from its own zip: a winget manifest set and a Scoop manifest.

Usage: manifests.py DIST OUT [--repository OWNER/REPOSITORY]
  DIST   the release (scripts/package.sh's dist/): its Quorbit-<version>-win32.zip gives the version, the file
         name and the SHA-256 that the manifests name
  OUT    where they go, made anew:
           OUT/winget/Quorbit.Quorbit.yaml, .installer.yaml, .locale.en-US.yaml   (winget install --manifest OUT/winget)
           OUT/scoop/quorbit.json                                                  (scoop install quorbit.json)
  --repository OWNER/REPOSITORY
         the GitHub repository whose release v<version> carries the zip and SHA256SUMS: every URL names it. The
         release workflow gives its own ($GITHUB_REPOSITORY); a run by hand that gives none gets the placeholder
         OWNER/REPOSITORY, to be replaced before the manifests are used.
scripts/check_manifests.py checks what this writes. Only the standard library: the YAML is written here, plainly.
"""

import hashlib
import json
import pathlib
import re
import shutil
import sys

PLACEHOLDER = "OWNER/REPOSITORY"
REPOSITORY = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]*/[A-Za-z0-9_.-]+$")
ZIP_NAME = re.compile(r"^Quorbit-([0-9]+\.[0-9]+)-win32\.zip$")
EXE = "Quorbit.exe"
IDENTIFIER = "Quorbit.Quorbit"
LOCALE = "en-US"
# winget's manifest format 1.10.0 (2024), which a winget of that year or later reads.
WINGET_FORMAT = "1.10.0"
SHORT_DESCRIPTION = "Tells a batch file whether Windows is 64-bit, through its exit status"


def release_of(dist):
    """(the zip's file name, its version, its SHA-256) of the one zip in DIST."""
    zips = [path for path in dist.iterdir() if ZIP_NAME.match(path.name)] if dist.is_dir() else []
    if len(zips) != 1:
        raise SystemExit(f"FAIL: {dist}: want exactly one Quorbit-<version>-win32.zip, found {len(zips)}")
    return zips[0].name, ZIP_NAME.match(zips[0].name).group(1), hashlib.sha256(zips[0].read_bytes()).hexdigest()


def yaml_scalar(value):
    # Single quotes keep every value a string as written: a version such as 1.10 would otherwise read as a number.
    return "'" + str(value).replace("'", "''") + "'"


def yaml_lines(mapping, indent=""):
    """A mapping of strings, and lists of mappings of strings, as block YAML."""
    lines = []
    for key, value in mapping.items():
        if isinstance(value, list):
            lines.append(f"{indent}{key}:")
            for item in value:
                first, *rest = yaml_lines(item, indent + "  ")
                lines += [f"{indent}- {first.lstrip()}"] + rest
        else:
            lines.append(f"{indent}{key}: {yaml_scalar(value)}")
    return lines


def winget_file(manifest_type, fields):
    """One file of the set: the schema header that winget validate looks for, then the fields."""
    header = f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{manifest_type.lower()}.{WINGET_FORMAT}.schema.json"
    body = dict(fields, ManifestType=manifest_type, ManifestVersion=WINGET_FORMAT)
    return "\n".join([header, ""] + yaml_lines(body)) + "\n"


def write(dist, out, repository):
    zip_name, version, digest = release_of(dist)
    home = f"https://github.com/{repository}"
    url = f"{home}/releases/download/v{version}/{zip_name}"
    package = {"PackageIdentifier": IDENTIFIER, "PackageVersion": version}
    winget = {
        f"{IDENTIFIER}.yaml": winget_file("version", dict(package, DefaultLocale=LOCALE)),
        f"{IDENTIFIER}.installer.yaml": winget_file("installer", dict(
            package, InstallerType="zip", NestedInstallerType="portable",
            NestedInstallerFiles=[{"RelativeFilePath": EXE, "PortableCommandAlias": "Quorbit"}],
            Installers=[{"Architecture": "x86", "InstallerUrl": url, "InstallerSha256": digest.upper()}])),
        f"{IDENTIFIER}.locale.{LOCALE}.yaml": winget_file("defaultLocale", dict(
            package, PackageLocale=LOCALE, Publisher="The Quorbit developers", PackageName="Quorbit",
            PackageUrl=home, License="MIT", LicenseUrl=f"{home}/blob/v{version}/LICENSE",
            ShortDescription=SHORT_DESCRIPTION, Moniker="quorbit")),
    }
    # Scoop reads the next version from the repository's latest release, and that release's zip hash from its
    # SHA256SUMS: $sha256 stands for the hash, $basename for the zip's file name.
    scoop = {
        "version": version,
        "description": SHORT_DESCRIPTION,
        "homepage": home,
        "license": "MIT",
        "url": url,
        "hash": digest,
        "bin": EXE,
        "checkver": {"github": home},
        "autoupdate": {
            "url": f"{home}/releases/download/v$version/Quorbit-$version-win32.zip",
            "hash": {"url": "$baseurl/SHA256SUMS", "regex": "$sha256\\s+$basename"},
        },
    }
    if out.exists():
        shutil.rmtree(out)
    (out / "winget").mkdir(parents=True)
    (out / "scoop").mkdir()
    for name, text in winget.items():
        (out / "winget" / name).write_text(text, encoding="utf-8", newline="\n")
    (out / "scoop" / "quorbit.json").write_text(json.dumps(scoop, indent=2) + "\n", encoding="utf-8", newline="\n")
    print(f"{out}: the winget set and the Scoop manifest of Quorbit {version}, {zip_name} (SHA-256 {digest}) "
          f"from {url}")


def main(arguments):
    repository = PLACEHOLDER
    if len(arguments) == 4 and arguments[2] == "--repository":
        repository = arguments[3]
        arguments = arguments[:2]
    if len(arguments) != 2 or not REPOSITORY.match(repository):
        print(__doc__)
        return 2
    write(pathlib.Path(arguments[0]), pathlib.Path(arguments[1]), repository)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

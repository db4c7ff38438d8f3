#!/usr/bin/env python3
"""Writes a zip whose bytes depend only on the names and contents of the files put in it.

Usage: release_zip.py ZIP FILE...   (each FILE goes in under its base name, in the order given)

Every entry has the same fixed date, no Unix owner, permissions or extra fields, and is stored
uncompressed, so that neither the building machine's clock, umask and user nor its zlib can change
a byte. The files are small; Windows' own zip folder opens such a zip from XP on.
"""

import os
import sys
import zipfile

# The earliest date a zip can hold (1980-01-01 00:00:00): said to be no date at all.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)
# The MS-DOS "archive" attribute, as Windows' own zip folder writes it; a 0 here Python would turn
# into Unix permissions.
DOS_ARCHIVE = 0x20


def write(zip_path, files):
    with zipfile.ZipFile(zip_path, "w", compression=zipfile.ZIP_STORED) as archive:
        for path in files:
            entry = zipfile.ZipInfo(os.path.basename(path), date_time=FIXED_DATE)
            entry.create_system = 0  # MS-DOS: no Unix owner or modes
            entry.external_attr = DOS_ARCHIVE
            entry.compress_type = zipfile.ZIP_STORED
            with open(path, "rb") as source:
                archive.writestr(entry, source.read())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    write(sys.argv[1], sys.argv[2:])

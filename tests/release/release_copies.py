# Changing a copy of a release as the release tests break it: its zip and SHA256SUMS, kept in agreement or not.
import hashlib
import zipfile


def zip_of(folder):
    return next(folder.glob("Quorbit-*-win32.zip"))


def digest(data):
    return hashlib.sha256(data).hexdigest()


def rewrite_zip(folder, change):
    """The zip written again with its Quorbit.exe as change(data) makes it, and SHA256SUMS made to agree."""
    path = zip_of(folder)
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in entries:
            archive.writestr(info, change(data) if info.filename == "Quorbit.exe" else data)
    resum(folder, exe_data=change((folder / "Quorbit.exe").read_bytes()))


def resum(folder, exe_data=None):
    exe = exe_data if exe_data is not None else (folder / "Quorbit.exe").read_bytes()
    (folder / "SHA256SUMS").write_text(f"{digest(exe)}  Quorbit.exe\n"
                                       f"{digest(zip_of(folder).read_bytes())}  {zip_of(folder).name}\n")

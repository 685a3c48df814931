"""Fetches scikit-image 0.26.0's source distribution from the package index and extracts its
test file of structural_similarity, checked against the hash recorded beside this script
before anything is extracted or run.

    python tools/skimage_shim/fetch_tests.py DIRECTORY

pip download would run the archive's build backend (meson) to read its metadata before any
check of ours could see the file, so the archive is fetched as bytes from the index's file URL
(found through the index's JSON API), its sha256 compared, and only then the one member read.
"""

import hashlib
import json
import pathlib
import sys
import tarfile
import urllib.request

HERE = pathlib.Path(__file__).parent
PROJECT, VERSION = "scikit-image", "0.26.0"
MEMBER = "tests/skimage/metrics/test_structural_similarity.py"
INDEX = f"https://pypi.org/simple/{PROJECT}/"


def recorded_hash():
    digest, filename = (HERE / "scikit-image.sha256").read_text().split()
    return digest, filename


def archive_url(filename):
    request = urllib.request.Request(INDEX,
                                     headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    with urllib.request.urlopen(request, timeout=60) as response:
        files = json.load(response)["files"]
    for entry in files:
        if entry["filename"] == filename:
            return entry["url"]
    raise SystemExit(f"{filename} is not on {INDEX}")


def fetch(directory):
    digest, filename = recorded_hash()
    archive = directory / filename
    if not archive.exists() or hashlib.sha256(archive.read_bytes()).hexdigest() != digest:
        with urllib.request.urlopen(archive_url(filename), timeout=120) as response:
            data = response.read()
        # Written whole or not at all.
        partial = archive.with_suffix(".part")
        partial.write_bytes(data)
        partial.replace(archive)
    actual = hashlib.sha256(archive.read_bytes()).hexdigest()
    if actual != digest:
        archive.unlink()
        raise SystemExit(f"{filename}: sha256 {actual}, not the recorded {digest}; removed")
    return archive


def extract_test_file(archive, directory):
    name = archive.name.removesuffix(".tar.gz") + "/" + MEMBER
    with tarfile.open(archive) as tar:
        member = tar.getmember(name)
        if not member.isfile():
            raise SystemExit(f"{name} is not a regular file in {archive.name}")
        data = tar.extractfile(member).read()
    target = directory / pathlib.Path(MEMBER).name
    target.write_bytes(data)
    return target


def main():
    directory = pathlib.Path(sys.argv[1])
    directory.mkdir(parents=True, exist_ok=True)
    print(extract_test_file(fetch(directory), directory))


if __name__ == "__main__":
    main()

"""Which files are compared with which: one reference against many, given pairs, or two
directories matched by relative path.

A job is one pair of paths. A file present in one directory only becomes a job with a problem,
so that it is reported in its own row rather than skipped. A list of pairs can come from a
file, a pair per line, so that names with spaces and thousands of pairs need no shell.
"""

import csv
import dataclasses
import os

NPY_SUFFIX = ".npy"


@dataclasses.dataclass(frozen=True)
class Job:
    reference: str
    distorted: str
    label: str  # how a table names the row
    problem: str | None = None  # set when there is nothing to compare
    name: str = ""  # how files written for the pair are named: see `name_of`


def name_of(path):
    """A distorted file's name without its folder and extension ("stdin" for "-")."""
    return "stdin" if path == "-" else os.path.splitext(os.path.basename(path))[0]


def against_reference(reference, distorted):
    """Every distorted file against the one reference."""
    return [Job(reference, path, path, name=name_of(path)) for path in distorted]


def from_pairs(paths):
    """REF DIST [REF DIST ...]: each reference with the file after it."""
    return [Job(ref, dist, dist, name=name_of(dist))
            for ref, dist in zip(paths[0::2], paths[1::2])]


def from_directories(ref_dir, dist_dir, image_suffixes):
    """The files under both directories with the same relative path, in sorted order; files on
    one side only carry a problem. Only files whose suffix is in `image_suffixes` count."""
    refs, dists = (_images_under(d, image_suffixes) for d in (ref_dir, dist_dir))
    jobs = []
    for relative in sorted(refs | dists):
        ref, dist = os.path.join(ref_dir, relative), os.path.join(dist_dir, relative)
        problem = None
        if relative not in dists:
            problem = f"{ref!r} has no counterpart: there is no {dist!r}"
        elif relative not in refs:
            problem = f"{dist!r} has no counterpart: there is no {ref!r}"
        # The relative path keeps the names of files in different folders apart.
        jobs.append(Job(ref, dist, relative, problem, os.path.splitext(relative)[0]))
    return jobs


def _images_under(directory, image_suffixes):
    """Relative paths of the image files under `directory`; hidden files and folders skipped."""
    found = set()
    for root, folders, files in os.walk(directory):
        folders[:] = [f for f in folders if not f.startswith(".")]
        for name in files:
            if not name.startswith(".") and os.path.splitext(name)[1].lower() in image_suffixes:
                found.add(os.path.relpath(os.path.join(root, name), directory))
    return found


class PairsFileError(Exception):
    """A pairs file that cannot be read or has a line that is not a pair, in one line."""


def read_pairs_file(text, name):
    """The (reference, distorted) paths of a pairs file's text, a pair per line, read as the
    csv module reads its excel-tab or excel dialect (options.EPILOG says what a line holds)."""
    pairs = []
    for number, line in enumerate(text.removeprefix("\ufeff").splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = _pair(line)
        if fields is None:
            raise PairsFileError(f"line {number} of {name} is not a pair of paths separated by "
                                 f"a tab or a comma: {line[:80]!r}")
        pairs.append(tuple(fields))
    if not pairs:
        raise PairsFileError(f"{name} holds no pairs")
    return pairs


def _pair(line):
    """The two names of a line, or None. A line with a tab is tab-separated unless only a comma
    split gives a pair: a quoted name may hold either separator."""
    for dialect in (csv.excel_tab, csv.excel) if "\t" in line else (csv.excel,):
        fields = _fields(line, dialect)
        if fields is not None and len(fields) == 2 and all(fields):
            return fields
    return None


def _fields(line, dialect):
    """The line's names in `dialect`, an unquoted name without the spaces at its ends; None
    when the line's quoting is not the dialect's (text after a closing quote)."""
    line = line.strip(" \t" if dialect is csv.excel else " ")
    try:
        raw = next(csv.reader([line], dialect, skipinitialspace=True, strict=True))
    except csv.Error:
        return None
    fields, position = [], 0
    for field in raw:
        while line.startswith(" ", position):
            position += 1
        # A name is quoted when its first character is the quote: csv's rule.
        if line.startswith('"', position):
            fields.append(field)
            position += len(field.replace('"', '""')) + 2
        else:
            fields.append(field.strip())
            position += len(field)
        position += 1  # the separator
    return fields


def from_pair_list(pairs):
    """Jobs of (reference, distorted) pairs."""
    return [Job(ref, dist, dist, name=name_of(dist)) for ref, dist in pairs]

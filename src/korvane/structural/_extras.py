"""How to add one of korvane's extras, said for the way this copy was installed. korvane is
on no package index, so `pip install 'korvane[cli]'` finds nothing; pip records where it
installed a package from (its direct_url.json), and that clone or wheel takes the extra."""

import os
import shlex


def install_hint(extra):
    """'install it with: ...', a command that works here when pip recorded a clone or wheel
    that is still there; else the extra named, and the command of a clone."""
    source = _source()
    if source is not None:
        return f"install it with: pip install {shlex.quote(f'{source}[{extra}]')}"
    return (f"install korvane with its {extra} extra (from a clone: pip install '.[{extra}]' "
            f"in the clone)")


def _source():
    """The local directory or wheel this korvane was installed from, if it still exists."""
    # Imported here: every run of the command line imports this module, few give a hint.
    import importlib.metadata
    import json
    import urllib.parse
    import urllib.request

    try:
        record = importlib.metadata.distribution("korvane").read_text("direct_url.json")
        url = json.loads(record)["url"] if record else ""
    except (importlib.metadata.PackageNotFoundError, ValueError, KeyError, TypeError):
        return None
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "file" or parts.netloc not in ("", "localhost"):
        return None
    path = urllib.request.url2pathname(parts.path)
    return path if os.path.exists(path) else None

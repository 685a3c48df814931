"""Text bound for a terminal or a table: what a file name may hold besides printable
characters (escape codes, line breaks, a right-to-left override) is shown as its escape, so
that it can neither drive the terminal nor forge a row."""


def inert(text):
    """`text` with every character that is not printable shown as Python writes it in a
    string literal (\\n, \\x1b, \\u202e); the others, spaces included, as they are."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)

"""A plain model of the format check: reads every repetition of a structure body literally,
so it is slow for large counts but easy to trust. Returns None to accept or the message."""

DESCRIPTIONS = {
    "?": "'bool'", "c": "'char'", "b": "'signed char'", "B": "'unsigned char'",
    "h": "'short'", "H": "'unsigned short'", "i": "'int'", "I": "'unsigned int'",
    "l": "'long'", "L": "'unsigned long'", "q": "'long long'", "Q": "'unsigned long long'",
    "f": "'float'", "d": "'double'", "g": "'long double'", "O": "Python object",
    "s": "a string", "p": "a string",
}
TYPES = set(DESCRIPTIONS) - {"s"}
MAX_NUMBER = 2**31 - 1


class Refused(Exception):
    pass


class TooLong(Exception):
    """The literal reading would take too many steps to be worth modelling."""


def describe(chunk):
    kind, is_complex = chunk[0], chunk[1]
    return "'complex " + DESCRIPTIONS[kind][1:] if is_complex else DESCRIPTIONS[kind]


def check_format(fmt, element_char, element_name, element_size):
    """None to accept, the message to refuse; TooLong when the reading exceeds its budget."""
    try:
        _Model(fmt, element_char, element_name, element_size).run()
    except Refused as refusal:
        return str(refusal)
    return None


class _Model:
    def __init__(self, fmt, element_char, element_name, element_size):
        self.s = "B" if fmt is None else fmt
        self.char, self.name, self.size = element_char, element_name, element_size
        self.pos, self.count, self.packing, self.offset = 0, 1, "@", 0
        self.pending = None  # [type, complex, packing, repeat]
        self.matched = False
        self.empty_subarray = False
        self.bodies = []  # [start, readings left]

    def at(self, i):
        return self.s[i] if i < len(self.s) else "\0"

    def mismatch(self, expected, got):
        raise Refused(f"Buffer dtype mismatch, expected {expected} but got {got}")

    def match(self):
        if self.pending is None:
            return
        chunk, self.pending = self.pending, None
        if self.matched:
            self.mismatch("end", describe(chunk))
        if chunk[2] == "@":
            align = {"f": 4, "d": 8}.get(chunk[0], 1)
            self.offset = -(-self.offset // align) * align
        if chunk[0] != self.char or chunk[1]:
            self.mismatch(f"'{self.name}'", describe(chunk))
        if self.offset != 0:
            raise Refused(f"Buffer dtype mismatch; next field is at offset {self.offset} "
                          "but 0 expected")
        self.matched = True
        self.offset = self.size
        if chunk[3] != 1:
            self.mismatch("end", describe(chunk))

    def number(self):
        start = self.pos
        while self.at(self.pos).isdigit() and self.at(self.pos).isascii():
            self.pos += 1
        value = int(self.s[start:self.pos])
        if value > MAX_NUMBER:
            raise Refused("Repeat count or extent too large in format string")
        return value

    def type_char(self, kind, is_complex):
        p = self.pending
        if (p is not None and p[0] == kind and p[1] == is_complex and p[2] == self.packing
                and not self.empty_subarray):
            p[3] += self.count
        else:
            self.match()
            self.pending = [kind, is_complex, self.packing, self.count]
        self.count = 1

    def finish(self):
        self.match()
        if not self.matched:
            self.mismatch(f"'{self.name}'", "end")

    def run(self, budget=100_000):
        while True:
            budget -= 1
            if budget < 0:
                raise TooLong
            ch = self.at(self.pos)
            if ch == "\0" and self.pos >= len(self.s):
                if self.bodies:
                    raise Refused("Unexpected end of format string, expected '}'")
                return self.finish()
            if ch in " \n\r":
                self.pos += 1
            elif ch in "@^=":
                self.packing = ch
                self.pos += 1
            elif ch == "<":
                self.packing = "="
                self.pos += 1
            elif ch in ">!":
                raise Refused("Big-endian buffer not supported on little-endian compiler")
            elif "0" <= ch <= "9":
                self.count = self.number()
            elif ch == ":":
                end = self.s.find(":", self.pos + 1)
                if end < 0:
                    raise Refused("Unexpected end of format string, expected ':'")
                self.pos = end + 1
            elif ch in TYPES:
                self.pos += 1
                self.type_char(ch, False)
            elif ch == "Z":
                nxt = self.at(self.pos + 1)
                if nxt not in ("f", "d", "g"):
                    raise Refused("Unexpected format string character: 'Z'")
                self.pos += 2
                self.type_char(nxt, True)
            elif ch == "s":
                self.match()
                self.pending = ["s", False, self.packing, self.count]
                self.count = 1
                self.pos += 1
            elif ch == "x":
                self.match()
                self.offset += self.count
                self.count = 1
                self.pos += 1
            elif ch == "T":
                if self.at(self.pos + 1) != "{":
                    raise Refused("Buffer acquisition: Expected '{' after 'T'")
                readings, self.count = self.count, 1
                self.match()
                if readings == 0:
                    raise Refused("Cannot handle a structure repeated 0 times in format string")
                self.pos += 2
                self.bodies.append([self.pos, readings])
            elif ch == "}":
                if not self.bodies:
                    return self.finish()
                self.match()
                body = self.bodies[-1]
                body[1] -= 1
                if body[1] > 0:
                    self.pos = body[0]
                else:
                    self.bodies.pop()
                    self.pos += 1
            elif ch == "(":
                self.subarray()
            else:
                raise Refused(f"Does not understand character buffer dtype format string ('{ch}')")

    def subarray(self):
        if self.count != 1:
            raise Refused("Cannot handle repeated arrays in format string")
        self.match()
        if self.matched:
            self.mismatch("end", "a sub-array")
        self.pos += 1
        extents = 0
        while True:
            while self.at(self.pos) in " \t\n\v\f\r" and self.pos < len(self.s):
                self.pos += 1
            ch = self.at(self.pos)
            if ch == ")" or self.pos >= len(self.s):
                break
            if not ("0" <= ch <= "9"):
                raise Refused(f"Does not understand character buffer dtype format string ('{ch}')")
            self.number()
            extents += 1
            if self.at(self.pos) == "," and self.pos < len(self.s):
                self.pos += 1
                continue
            if self.at(self.pos) == ")":
                break
            raise Refused(f"Expected a comma in format string, got '{self.at(self.pos)}'")
        if extents:
            raise Refused(f"Expected 0 dimension(s), got {extents}")
        if self.pos >= len(self.s):
            raise Refused("Unexpected end of format string, expected ')'")
        self.pos += 1
        self.empty_subarray = True

"""A sequence of Python's own making, read by index: neither a list nor a
tuple, so conversions and the argument check take their general road."""


class Sequence:
    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

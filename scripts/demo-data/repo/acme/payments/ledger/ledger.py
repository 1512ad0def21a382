"""The ledger: every payment as (order, cents), in the order taken."""


class Ledger:
    def __init__(self):
        self.entries = []

    def record(self, order, cents):
        if cents <= 0:
            raise ValueError("a payment is a positive number of cents")
        self.entries.append((order, cents))

    def balance(self):
        return sum(cents for _, cents in self.entries)

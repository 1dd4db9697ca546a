# A method on an object called many times (a class is what Python offers
# for a dict with a method).
class Acc:
    def __init__(self):
        self.total = 0
        self.calls = 0

    def add(self, x):
        self.total = (self.total + x) % 1000003
        self.calls = self.calls + 1
        return self.total


acc = Acc()
sum_ = 0
i = 0
while i < 1200000:
    sum_ = (sum_ + acc.add(i)) % 1000003
    i = i + 1
print(sum_ + acc.calls)

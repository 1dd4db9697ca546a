# A counter closure called many times.
def make_counter():
    count = 0

    def step(k):
        nonlocal count
        count = count + k
        return count

    return step


counter = make_counter()
total = 0
i = 0
while i < 2000000:
    total = (total + counter(i % 3)) % 1000003
    i = i + 1
print(total)

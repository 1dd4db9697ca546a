# Sieve of primes below n over a list of booleans built by appending.
n = 800000
flags = []
i = 0
while i < n:
    flags.append(True)
    i = i + 1
flags[0] = False
flags[1] = False
p = 2
while p * p < n:
    if flags[p]:
        m = p * p
        while m < n:
            flags[m] = False
            m = m + p
    p = p + 1
count = 0
for f in flags:
    if f:
        count = count + 1
print(count)

# String building: many short strings each made of many small pieces.
rounds = 12000
pieces = 100
total = 0
r = 0
while r < rounds:
    s = ""
    i = 0
    while i < pieces:
        s = s + "x" + str((i + r) % 97) + ","
        i = i + 1
    total = total + len(s)
    r = r + 1
print(total)

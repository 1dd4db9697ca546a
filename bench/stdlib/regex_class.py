# Counts the runs of two or more vowels.
import re
with open("text.txt", encoding="ascii") as f:
    s = f.read()
print(len(re.findall(r"[aeiou]{2,}", s, re.ASCII)))

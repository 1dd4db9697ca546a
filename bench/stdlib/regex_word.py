# Counts the words.
import re
with open("text.txt", encoding="ascii") as f:
    s = f.read()
print(len(re.findall(r"\b\w+\b", s, re.ASCII)))

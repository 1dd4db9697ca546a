# Baseline: only reads the text.
import re
with open("text.txt", encoding="ascii") as f:
    s = f.read()
print(len(s))

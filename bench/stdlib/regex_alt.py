# Counts four literal keywords.
import re
with open("text.txt", encoding="ascii") as f:
    s = f.read()
print(len(re.findall(r"error|warning|fatal|timeout", s, re.ASCII)))

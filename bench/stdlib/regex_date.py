# Counts the dates, with three groups.
import re
with open("text.txt", encoding="ascii") as f:
    s = f.read()
print(len(re.findall(r"(\d{4})-(\d\d)-(\d\d)", s, re.ASCII)))

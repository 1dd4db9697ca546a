# Baseline: only reads the document.
with open("doc.json", encoding="utf-8") as f:
    s = f.read()
print(len(s))

# Reads, parses and writes the document back as compact text; the strings
# are ASCII, so the default ensure_ascii writes the same bytes as vok.
import json
with open("doc.json", encoding="utf-8") as f:
    d = json.loads(f.read())
out = json.dumps(d, separators=(",", ":"))
print(len(d), d[777]["id"], len(d[777]["tags"]), len(out))

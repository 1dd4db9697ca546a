# Reads the document and parses it.
import json
with open("doc.json", encoding="utf-8") as f:
    d = json.loads(f.read())
print(len(d), d[777]["id"], len(d[777]["tags"]))

"""Quickstart: import nimb and show what the module offers so far."""

import nimb_native as nimb

print(nimb.hello())
print(nimb.__doc__)
names = [n for n in dir(nimb) if not n.startswith("_")]
print(f"{len(names)} public names:", ", ".join(names))
s = nimb.Status()
print("Status():", s.code, repr(s.message), "ok" if s.ok() else "not ok")

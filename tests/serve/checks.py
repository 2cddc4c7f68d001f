"""Checks for the test scripts of pxd serve: each prints its outcome as it runs, and the summary
counts them and gives the script's exit status."""

results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)


def summary():
    """Prints "N passed, N failed"; 1 when a check failed, else 0."""
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0

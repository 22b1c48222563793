"""The checks of the Python script tests (release_test.py, symbolize_test.py):
every check is counted, and one that fails is printed and kept."""

failures = []  # the descriptions of the failed checks, in order
count = 0      # checks made so far


def check(ok, what):
    """Counts one check; prints and keeps `what` when ok is false.  Returns ok."""
    global count
    count += 1
    if not ok:
        failures.append(what)
        print("FAIL: " + what)
    return ok

#!/usr/bin/env python3
"""Reads one tree's ctest results and says what ran, what failed and what was
skipped, and whether every test program that the tree must have took part.

    test_summary.py TREE RESULTS_JUNIT TESTS_JSON PROGRAMS_LIST [--skips-fail]

RESULTS_JUNIT is ctest's --output-junit file, TESTS_JSON the output of
"ctest --show-only=json-v1" for the same tree, PROGRAMS_LIST the list of test
programs each tree must run (tests/programs.txt: lines "TREE PROGRAM").

A tree fails when a test failed or never reported, when a listed program has
no test at all (a suite that was not built or lost its tests), or, with
--skips-fail (CI, where the set-up installs everything the tests need), when
a test skipped itself.  The last line is "counts PASSED FAILED SKIPPED
PROBLEMS" for the caller's total; the exit status is 1 when the tree fails.
"""
import json
import os
import sys
import xml.etree.ElementTree as ET


def program_of(command):
    """The test program of a ctest command: the first word that is neither the
    Wine runner nor a shell or Python, without its folder and .exe."""
    for word in command:
        base = os.path.basename(word)
        if base in ("wine-run.sh", "bash", "sh", "python3"):
            continue
        return base[:-4] if base.endswith(".exe") else base
    return ""


def main(argv):
    if len(argv) not in (5, 6) or (len(argv) == 6 and argv[5] != "--skips-fail"):
        print(__doc__, file=sys.stderr)
        return 2
    tree, junit_path, json_path, list_path = argv[1:5]
    skips_fail = len(argv) == 6
    problems = []

    try:
        listed = json.load(open(json_path))["tests"]
    except (OSError, ValueError, KeyError) as e:
        listed = []
        problems.append("the test list could not be read (%s)" % e)
    programs = {}
    for t in listed:
        programs.setdefault(program_of(t.get("command", [])), []).append(t["name"])

    passed, failed, skipped, results = [], [], [], {}
    try:
        for case in ET.parse(junit_path).getroot().iter("testcase"):
            name = case.get("name", "")
            status = case.get("status", "")
            results[name] = status
            if case.find("skipped") is not None or status in ("notrun", "disabled"):
                skipped.append(name)
            elif status == "run" and case.find("failure") is None:
                passed.append(name)
            else:
                failed.append(name)
    except (OSError, ET.ParseError) as e:
        problems.append("the results could not be read (%s)" % e)

    expected = []
    try:
        for line in open(list_path):
            words = line.split("#", 1)[0].split()
            if len(words) == 2 and words[0] == tree:
                expected.append(words[1])
    except OSError as e:
        problems.append("the list of test programs could not be read (%s)" % e)
    if not expected:
        problems.append("no test programs are listed for this tree in %s" % list_path)
    for prog in expected:
        if prog not in programs:
            problems.append("missing suite: %s has no tests in this tree" % prog)
    for prog in sorted(programs):
        if prog not in expected:
            print("%s: note: test program %s is not in %s" % (tree, prog, os.path.basename(list_path)))
    never = [t["name"] for t in listed if t["name"] not in results]
    for name in never:
        problems.append("no result for %s" % name)
    if not listed:
        problems.append("no tests at all")

    print("%s: %d tests of %d programs: %d passed, %d failed, %d skipped"
          % (tree, len(listed), len(programs), len(passed), len(failed), len(skipped)))
    for name in failed:
        print("%s: FAILED %s" % (tree, name))
    for name in skipped:
        print("%s: %s %s" % (tree, "SKIPPED (a failure here)" if skips_fail else "skipped", name))
    for p in problems:
        print("%s: PROBLEM %s" % (tree, p))
    bad = len(failed) + len(problems) + (len(skipped) if skips_fail else 0)
    print("counts %d %d %d %d" % (len(passed), len(failed), len(skipped), len(problems)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

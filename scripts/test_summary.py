#!/usr/bin/python3
"""Prints the whole log of every test that failed or could not run in a test run, then the counts."""
import os, sys
import xml.etree.ElementTree as ET

logs, seconds, ctest_status = sys.argv[1], sys.argv[2], int(sys.argv[3])
junit = os.path.join(logs, "junit.xml")
try:
    cases = ET.parse(junit).getroot().iter("testcase")
except (OSError, ET.ParseError):
    cases = None
if cases is None:
    print(f"\nctest wrote no {junit} (exit status {ctest_status}): nothing ran")
    sys.exit(1)
passed, failed = [], []
for case in cases:
    (passed if case.get("status") == "run" else failed).append(case)
for case in failed:
    name = case.get("name")
    log = os.path.join(logs, name + ".log")
    if case.get("status") == "notrun":
        why = (case.findtext("system-out") or "").strip() or "it could not start"
        print(f"\n===== {name}: not run: {why}")
        continue
    print(f"\n===== {name}: failed after {float(case.get('time', 0)):.0f} s; log: {log}")
    try:
        with open(log, errors="replace") as text:
            sys.stdout.write(text.read())
    except OSError:
        print("(no log)")
if not passed and not failed:
    print("\nno test matches the arguments given: nothing was tested")
    sys.exit(1)
# A test that passed only on a second try (a console session started again), or with a case that it could not
# judge (what the case needed did not happen), said so in its log.
SAID = {"second try: ": "passed only on a second try", "not judged: ": "could not judge a case"}
for case in passed:
    name = case.get("name")
    try:
        with open(os.path.join(logs, name + ".log"), errors="replace") as text:
            lines = text.readlines()
    except OSError:
        lines = []
    for start, what in SAID.items():
        found = [line[len(start):].rstrip("\n") for line in lines if line.startswith(start)]
        if found:
            print(f"{name} {what}: {'; '.join(found)}")
# With QUORBIT_PROFILE=1 each test's log ends with the processor-seconds that it used (tests/in_run.sh): the tests
# that used most, with the run's total, which shows where a run's time goes on a machine with few cores.
used = []
for case in passed + failed:
    name = case.get("name")
    try:
        with open(os.path.join(logs, name + ".log"), errors="replace") as text:
            found = [line.split() for line in text if line.startswith(f"{name}: used ")]
    except OSError:
        found = []
    if found:
        words = found[-1]
        began = float(words[8]) if len(words) > 8 else None
        used.append((float(words[2]), float(words[5]), began, name))
if used:
    print(f"\nprocessor-seconds by test ({sum(cpu for cpu, _, _, _ in used):.0f} in all), and when each ran:")
    for cpu, wall, began, name in sorted(used, reverse=True):
        when = f"  {began:4.0f}-{began + wall:4.0f} s" if began is not None else ""
        print(f"  {cpu:7.1f} cpu-s  {wall:5.0f} s{when}  {name}")
# What each quorbit_check.exe record of the run rests on (tests/wine_tools/quorbit_check.cpp): how many checks were
# judged against Windows' expectations, how many against an alternative that the Wine it ran under is declared to
# show, and how many could not be shown there; read from the suite's own properties.
records = os.path.join(logs, "quorbit_check")
for name in sorted(os.listdir(records)) if os.path.isdir(records) else []:
    if not name.endswith(".xml"):
        continue
    try:
        suite = ET.parse(os.path.join(records, name)).getroot().find("testsuite")
        said = {p.get("name"): p.get("value") for p in suite.find("properties").findall("property")}
        figures = [int(said[key]) for key in ("against-windows", "against-wine", "not-shown", "host-probes")]
    except (OSError, ET.ParseError, AttributeError, KeyError, TypeError, ValueError) as e:
        print(f"{name[:-4]}: no figures in its record ({type(e).__name__}: {e})")
        continue
    print(f"{name[:-4]} ({said.get('host', '?')}; --expect {said.get('expect', '?')}; groups {said.get('groups', '?')}): "
          f"checks of Quorbit.exe judged against Windows' expectations {figures[0]}, against a declared alternative "
          f"of that Wine {figures[1]}, not shown there {figures[2]}; probes of the host {figures[3]}")
print(f"\n{len(passed)} passed, {len(failed)} failed (logs: {logs}; {seconds} s in all)")
sys.exit(0 if not failed and ctest_status == 0 else 1)

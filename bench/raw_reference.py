#!/usr/bin/python3
"""The raw reference of the route benchmark (bench/routes.cpp): plain SQL, full-text
queries included, on the daemon's own replica.db, opened read-only through Python's
sqlite3 (the system's SQLite) in a process of its own.

    raw_reference.py DB

Each line of standard input is a JSON object {"sql": "...", "args": [...]}; the answer is
one line {"ms": time of the query with every row read, "rows": the number of rows}, or
{"error": "..."}; with "values": true the rows themselves come too, in "values". The time is taken here, so the pipe costs the reference nothing.
"""
import json
import sqlite3
import sys
import time


def main():
    db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=60, check_same_thread=False,
                         cached_statements=256)
    print(json.dumps({"ready": sqlite3.sqlite_version}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        ask = json.loads(line)
        try:
            t0 = time.perf_counter()
            rows = db.execute(ask["sql"], ask.get("args", [])).fetchall()
            ms = (time.perf_counter() - t0) * 1000
            answer = {"ms": ms, "rows": len(rows)}
            if ask.get("values"):
                answer["values"] = [list(r) for r in rows]
            print(json.dumps(answer), flush=True)
        except sqlite3.Error as e:
            print(json.dumps({"error": str(e)}), flush=True)


if __name__ == "__main__":
    main()

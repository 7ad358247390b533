"""The results of hyperfine's JSON exports by command name, for the benchmark scripts."""
import json


def rows(paths):
    out = {}
    for path in paths:
        for r in json.load(open(path))["results"]:
            out[r["command"]] = r
    return out


def ms(rows, name):
    return rows[name]["mean"] * 1000


def sd(rows, name):
    return rows[name]["stddev"] * 1000

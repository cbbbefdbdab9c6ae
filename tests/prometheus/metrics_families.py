#!/usr/bin/python3
"""Reads a Prometheus text exposition from the file given, else from standard input, with the prometheus_client parser
and prints its metric families as one JSON object:
{"NAME": {"type": ..., "help": ..., "samples": [{"name": ..., "labels": {...}, "value": ...}]}}.
A text the parser refuses ends with status 1 and the parser's complaint on standard error."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    families = {
        family.name: {
            "type": family.type,
            "help": family.documentation,
            "samples": [
                {"name": s.name, "labels": dict(s.labels), "value": s.value} for s in family.samples
            ],
        }
        for family in text_string_to_metric_families(
            open(sys.argv[1], encoding="utf-8").read() if len(sys.argv) > 1 else sys.stdin.read()
        )
    }
except Exception as error:  # the parser raises ValueError and others for a malformed text
    print(f"not a valid exposition: {error}", file=sys.stderr)
    sys.exit(1)
json.dump(families, sys.stdout)

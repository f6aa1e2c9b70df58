#!/usr/bin/python3
"""Checks documents of trebo-utility --json against the schema.

validate_json.py SCHEMA DOCUMENT...: every fault of every document on stdout,
exit status 1 when there is any. A document must be one JSON value and
nothing else.
"""
import json
import sys

import jsonschema


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = 0
    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            try:
                document = json.load(f)
            except json.JSONDecodeError as e:
                print(f"{path}: not one JSON document: {e}")
                faults += 1
                continue
        for error in sorted(validator.iter_errors(document), key=str):
            where = "/".join(str(p) for p in error.absolute_path) or "(top)"
            print(f"{path}: {where}: {error.message}")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

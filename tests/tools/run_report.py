"""The --json document of tpmpei-run against its schema
(tools/run_report.schema.json), for the tests of both platforms.

  check(doc)            the schema, and every field present or named absent
  shared_differences(a, b)   fields both documents carry that disagree
"""
import json
import os

import jsonschema

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run_report.schema.json")
SCHEMA = json.load(open(SCHEMA_PATH))
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def _object_schema(node):
    """The object schema in `node` (itself, or the object branch of anyOf)."""
    if node.get("type") == "object" and "properties" in node:
        return node
    for branch in node.get("anyOf", []):
        if branch.get("type") == "object" and "properties" in branch:
            return branch
    return None


def _walk(node, value, path, visit):
    """Calls visit(path, field_schema, field_value_or_MISSING) for every
    property the schema names, through objects and array items."""
    obj = _object_schema(node)
    if obj is not None and isinstance(value, dict):
        for name, field in obj["properties"].items():
            sub = f"{path}.{name}" if path else name
            present = name in value
            visit(sub, field, value[name] if present else MISSING)
            if present:
                _walk(field, value[name], sub, visit)
    elif node.get("type") == "array" and isinstance(value, list) and "items" in node:
        for item in value:
            _walk(node["items"], item, path + "[]", visit)


MISSING = object()


def check(doc):
    """Raises AssertionError unless `doc` validates and every field is there
    or named in `absent` (and no named field is there)."""
    errors = sorted(VALIDATOR.iter_errors(doc), key=lambda e: list(e.path))
    assert not errors, "; ".join(f"{list(e.path)}: {e.message}" for e in errors[:5])
    absent = doc.get("absent", {})
    named = set()

    def visit(path, field, value):
        if path in absent:
            named.add(path)
            assert value is MISSING, f"{path} is named absent but is there"
        elif value is MISSING and "x-when" not in field:
            assert False, f"{path} is missing and not named absent"

    _walk(SCHEMA, doc, "", visit)
    unknown = set(absent) - named
    # A path named absent whose parent is empty (no commands) names nothing.
    for path in unknown:
        assert _schema_has(path), f"absent names {path}, which the schema does not know"


def _schema_has(path):
    node = SCHEMA
    for part in path.split("."):
        each = part.endswith("[]")
        name = part[:-2] if each else part
        obj = _object_schema(node)
        if obj is None or name not in obj["properties"]:
            return False
        node = obj["properties"][name]
        if each:
            node = node.get("items", {})
    return True


def shared_differences(a, b):
    """The fields both documents carry, and neither marks platform-specific,
    whose values differ: [(path, a_value, b_value)]."""
    skip = set(a.get("absent", {})) | set(b.get("absent", {}))
    differences = []

    def compare(node, x, y, path):
        obj = _object_schema(node)
        if obj is not None and isinstance(x, dict) and isinstance(y, dict):
            for name, field in obj["properties"].items():
                sub = f"{path}.{name}" if path else name
                if field.get("x-platform-specific") or sub in skip or name not in x or name not in y:
                    continue
                compare(field, x[name], y[name], sub)
        elif node.get("type") == "array" and "items" in node and isinstance(x, list) and isinstance(y, list):
            if len(x) != len(y):
                differences.append((path, x, y))
                return
            for i, (p, q) in enumerate(zip(x, y)):
                compare(node["items"], p, q, path + "[]")
        elif x != y:
            differences.append((path, x, y))

    compare(SCHEMA, a, b, "")
    return differences

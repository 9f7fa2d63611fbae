#!/usr/bin/python3
"""Parses a Prometheus text exposition (file in argv[1]) with prometheus_client's own parser and
prints each family's type and each sample as `name{label="value",...} value`, labels sorted;
exits non-zero when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    out = []
    for family in text_string_to_metric_families(text):
        out.append(f"# TYPE {family.name} {family.type}")
        for s in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
            out.append(f"{s.name}{{{labels}}} {s.value!r}")
    print("\n".join(out))


if __name__ == "__main__":
    main()

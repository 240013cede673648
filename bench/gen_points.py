#!/usr/bin/env python3
"""Writes a point database of N points for benchmarks, in the layout of
config/points.sql (tables analog, digital, mix, accuml; TAG_NAME,
DESCRIPTION, INIT_VALUE), and the list of their web addresses A.B.N.C.

    bench/gen_points.py 10000 /tmp/points10k.db [/tmp/points10k.txt]

Half of the points are analog, a quarter digital, an eighth each mix and
accumulator; 100 points per station, descriptions as long as the sample's
("12号站 3#温度 (℃)"). The output is the same for the same N. Generated at
bench time; not committed.
"""
import os
import random
import sqlite3
import sys

KINDS = (("analog", "AI", 1, "REAL"), ("digital", "DI", 2, "INTEGER"),
         ("mix", "MI", 3, "INTEGER"), ("accuml", "PI", 0, "REAL"))
ANALOG_NAMES = (("T", "温度 (℃)", 20.0), ("P", "压力 (MPa)", 0.4), ("F", "流量 (m³/h)", 110.0),
                ("L", "液位 (m)", 2.5), ("U", "电压 (kV)", 10.0), ("I", "电流 (A)", 150.0))


def kind_of(i):
    r = i % 8
    if r < 4:
        return 0
    if r < 6:
        return 1
    return 2 if r == 6 else 3


def main():
    if len(sys.argv) not in (3, 4) or not sys.argv[1].isdigit() or int(sys.argv[1]) < 1:
        sys.exit("usage: gen_points.py COUNT DB [ADDRESSES]")
    count, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(count)
    rows = {k[0]: [] for k in KINDS}
    addresses = []
    for i in range(count):
        table, code, number, _ = KINDS[kind_of(i)]
        station = i // 100 + 1
        tag = f"S{station:04d}.{code}.P{i:06d}"
        unit = i % 100 // 8 + 1
        if table == "analog":
            letter, name, nominal = ANALOG_NAMES[i % len(ANALOG_NAMES)]
            desc = f"{station}号站 {unit}#{name}"
            value = round(nominal * (0.8 + 0.4 * rng.random()), 3)
        elif table == "digital":
            desc = f"{station}号站 {unit}#断路器位置"
            value = rng.randrange(2)
        elif table == "mix":
            desc = f"{station}号站 {unit}#运行方式"
            value = rng.randrange(4)
        else:
            desc = f"{station}号站 {unit}#电度累计 (kWh)"
            value = round(rng.random() * 10000.0, 2)
        rows[table].append((tag, desc, value))
        addresses.append(f"S{station:04d}.{code}.{number}.P{i:06d}")
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    db = sqlite3.connect(tmp)
    for table, _, _, sqltype in KINDS:
        db.execute(f"CREATE TABLE {table} (TAG_NAME TEXT NOT NULL PRIMARY KEY, "
                   f"DESCRIPTION TEXT, INIT_VALUE {sqltype})")
        db.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)", rows[table])
    db.commit()
    db.close()
    os.replace(tmp, path)
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w") as f:
            f.write("\n".join(addresses) + "\n")


if __name__ == "__main__":
    main()

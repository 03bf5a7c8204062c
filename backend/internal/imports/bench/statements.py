#!/usr/bin/env python3
"""Writes one synthetic bank statement twice, as CSV and as OFX, for the import
benchmark: `statements.py --rows 100000 --seed 1 --out DIR` makes
DIR/statement.csv (Date, Description, Amount, Account) and DIR/statement.ofx
(one checking statement with a FITID per line and a ledger balance 1,000.00
above the lines' sum). The same seed always gives the same files."""

import argparse
import datetime
import os
import random

PAYEES = [f"{kind} {n}" for kind in ("Grocer", "Cafe", "Fuel", "Pharmacy", "Books", "Hardware", "Diner", "Transit")
          for n in range(1, 41)] + ["Employer", "Refund Desk", "Interest"]


def lines(rows, rng):
    start = datetime.date(2023, 1, 1)
    for i in range(rows):
        day = start + datetime.timedelta(days=i * 365 // rows)
        payee = rng.choice(PAYEES)
        if payee in ("Employer", "Refund Desk", "Interest"):
            cents = rng.randint(100, 300000)
        else:
            cents = -rng.randint(100, 20000)
        yield day, payee, cents, f"T{i:07d}"


def money(cents):
    sign = "-" if cents < 0 else ""
    return f"{sign}{abs(cents) // 100}.{abs(cents) % 100:02d}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=100000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    rng = random.Random(a.seed)
    data = list(lines(a.rows, rng))

    with open(os.path.join(a.out, "statement.csv"), "w", newline="") as f:
        f.write("Date,Description,Amount,Account\n")
        for day, payee, cents, _ in data:
            f.write(f"{day.isoformat()},{payee},{money(cents)},CHK-1234\n")

    total = sum(c for _, _, c, _ in data)
    with open(os.path.join(a.out, "statement.ofx"), "w", newline="") as f:
        f.write("OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\n\n<OFX>\n")
        f.write("<SIGNONMSGSRSV1><SONRS><FI><ORG>Example Bank<FID>1001</FI></SONRS></SIGNONMSGSRSV1>\n")
        f.write("<BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>USD\n")
        f.write("<BANKACCTFROM><BANKID>021000021<ACCTID>5550001234<ACCTTYPE>CHECKING</BANKACCTFROM>\n<BANKTRANLIST>\n")
        for day, payee, cents, fitid in data:
            kind = "DEBIT" if cents < 0 else "CREDIT"
            f.write(f"<STMTTRN><TRNTYPE>{kind}<DTPOSTED>{day.strftime('%Y%m%d')}120000<TRNAMT>{money(cents)}"
                    f"<FITID>{fitid}<NAME>{payee}</STMTTRN>\n")
        f.write(f"</BANKTRANLIST>\n<LEDGERBAL><BALAMT>{money(total + 100000)}<DTASOF>20231231</LEDGERBAL>\n")
        f.write("</STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Prints the statements of this folder as a bank's web banking prints them:
an HTML table printed to PDF by headless Chromium. Every name, number and
amount is made up. Run it from anywhere; it writes <name>.pdf beside itself
(the PDFs are kept in the tree, so the tests need no browser)."""
import html
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CSS = """
body { font-family: 'DejaVu Sans', Arial, sans-serif; font-size: 10pt; margin: 0; }
h1 { font-size: 15pt; margin: 0 0 4pt 0; }
table.rows { border-collapse: collapse; width: 100%; margin-top: 10pt; }
table.rows th, table.rows td { border: 0.5pt solid #999; padding: 2pt 4pt; vertical-align: top; }
table.rows td.n { text-align: right; white-space: nowrap; }
table.rows td.bottom { vertical-align: bottom; }
p { margin: 2pt 0; }
"""


def page(head, rows, *, columns, widths=None, landscape=False, foot=""):
    cols = "".join(
        f'<th style="width:{w}">{html.escape(c)}</th>' if w else f"<th>{html.escape(c)}</th>"
        for c, w in zip(columns, widths or [None] * len(columns)))
    body = []
    for row in rows:
        cells = []
        for cell in row:
            cls, text = cell if isinstance(cell, tuple) else ("", cell)
            cells.append(f'<td class="{cls}">{text}</td>')
        body.append("<tr>" + "".join(cells) + "</tr>")
    size = "A4 landscape" if landscape else "A4"
    return (f"<!doctype html><html><head><meta charset='utf-8'><style>{CSS}"
            f"@page {{ size: {size}; margin: 14mm; }}</style></head><body>{head}"
            f"<table class='rows'><thead><tr>{cols}</tr></thead><tbody>{''.join(body)}</tbody></table>"
            f"{foot}</body></html>")


def n(text):
    return ("n", text)


STATEMENTS = {}

# A current account whose period prints two-digit years after "From :" and
# "To :", its amounts grouped in lakhs, a narration broken at a hyphen.
def lakh_head(period, opening, closing, label="Statement"):
    return ("<h1>Example Commerce Bank Ltd</h1><p>Account Statement</p>"
            "<p>Account No : XXXXXXXX4321</p><p>Account Type : SAVINGS - REGULAR</p>"
            f"<p>{label} From : {period[0]} To : {period[1]}</p>"
            f"<p>Opening Balance : {opening}</p><p>Closing Balance : {closing}</p>")


LAKH_COLUMNS = ["Date", "Narration", "Chq./Ref.No.", "Withdrawal Amt.", "Deposit Amt.", "Closing Balance"]
LAKH_WIDTHS = ["11%", "34%", "15%", "13%", "13%", "14%"]
STATEMENTS["period_from_to"] = page(
    lakh_head(("01/01/26", "31/01/26"), "1,00,000.00", "1,85,931.78"),
    [["02/01/26", "UPI-GROCERY MART-PAYMENT", "0000401122", n("2,450.00"), n(""), n("97,550.00")],
     ["05/01/26", "NEFT CR-SALARY ACME TECH", "N005260042", n(""), n("1,25,000.00"), n("2,22,550.00")],
     ["07/01/26", "ATM WDL-MG ROAD", "0000007731", n("10,000.00"), n(""), n("2,12,550.00")],
     ["10/01/26", "ACH D-HOME LOAN EMI", "0000112233", n("35,075.00"), n(""), n("1,77,475.00")],
     ["15/01/26", "UPI-STATEELECTRICITYDISTRIBUTION-BILLPAYMENT", "0000401987", n("3,218.22"), n(""),
      n("1,74,256.78")],
     ["18/01/26", "IMPS-RENT-LANDLORD", "0000501234", n("25,000.00"), n(""), n("1,49,256.78")],
     ["22/01/26", "INTEREST CREDIT", "0000000000", n(""), n("1,675.00"), n("1,50,931.78")],
     ["28/01/26", "NEFT CR-FREELANCE CLIENT", "N028260077", n(""), n("35,000.00"), n("1,85,931.78")]],
    columns=LAKH_COLUMNS, widths=LAKH_WIDTHS,
    foot="<p>*** End of Statement ***</p>")
STATEMENTS["period_from_to_next"] = page(
    lakh_head(("01/02/26", "28/02/26"), "1,85,931.78", "1,71,389.78"),
    [["03/02/26", "UPI-PHARMACY-PAYMENT", "0000402001", n("1,542.00"), n(""), n("1,84,389.78")],
     ["05/02/26", "NEFT CR-SALARY ACME TECH", "N005260043", n(""), n("1,25,000.00"), n("3,09,389.78")],
     ["10/02/26", "ACH D-HOME LOAN EMI", "0000112234", n("35,075.00"), n(""), n("2,74,314.78")],
     ["14/02/26", "UPI-METRO-RAIL-CARD-RECHARGE", "0000402077", n("2,000.00"), n(""), n("2,72,314.78")],
     ["20/02/26", "RTGS DR-FIXED DEPOSIT BOOKING", "R020260011", n("1,00,925.00"), n(""), n("1,71,389.78")]],
    columns=LAKH_COLUMNS, widths=LAKH_WIDTHS,
    foot="<p>*** End of Statement ***</p>")


# The same layout a month on: no cell wraps in March, and in April a
# narration too long for its cell wraps over three lines.
def lakh_page(period, opening, closing, rows):
    return page(lakh_head(period, opening, closing, "Period"), rows, columns=LAKH_COLUMNS, widths=LAKH_WIDTHS,
                foot="<p>*** End of Statement ***</p>")


STATEMENTS["narration_wraps"] = lakh_page(
    ("01/03/26", "31/03/26"), "2,50,000.00", "2,71,640.50",
    [["02/03/26", "UPI-DAIRY-PAYMENT", "0000403001", n("1,359.50"), n(""), n("2,48,640.50")],
     ["05/03/26", "NEFT CR-SALARY ACME TECH", "N005260044", n(""), n("1,25,000.00"), n("3,73,640.50")],
     ["10/03/26", "ACH D-HOME LOAN EMI", "0000112235", n("35,075.00"), n(""), n("3,38,565.50")],
     ["16/03/26", "IMPS-RENT-LANDLORD", "0000501239", n("25,000.00"), n(""), n("3,13,565.50")],
     ["25/03/26", "RTGS DR-FIXED DEPOSIT", "R025260019", n("41,925.00"), n(""), n("2,71,640.50")]])
STATEMENTS["narration_wraps_next"] = lakh_page(
    ("01/04/26", "30/04/26"), "2,71,640.50", "3,41,015.50",
    [["03/04/26", "UPI-MUNICIPALCORPORATIONPROPERTYTAX-ANNUALPAYMENT", "4402", n("12,625.00"), n(""),
      n("2,59,015.50")],
     ["05/04/26", "NEFT CR-SALARY ACME TECH", "N005260045", n(""), n("90,000.00"), n("3,49,015.50")],
     ["09/04/26", "ATM WDL-MG ROAD", "0000007740", n("8,000.00"), n(""), n("3,41,015.50")]])


# A current account in paid out / paid in columns whose descriptions wrap
# inside their cells.
def uk_head(period, opening, closing):
    return ("<h1>Example Northern Bank</h1><p>Current Account</p><p>Sort code 12-34-56 Account number 87654321</p>"
            f"<p>Statement period {period[0]} to {period[1]}</p>"
            f"<p>Balance brought forward {opening}</p><p>Balance at end of period {closing}</p>")


UK_COLUMNS = ["Date", "Description", "Paid out", "Paid in", "Balance"]
UK_WIDTHS = ["14%", "40%", "15%", "15%", "16%"]
STATEMENTS["description_wraps"] = page(
    uk_head(("01 Mar 2026", "31 Mar 2026"), "1,250.00", "2,006.52"),
    [["02 Mar 2026", "CARD PAYMENT TO CORNER SHOP", n("12.40"), n(""), n("1,237.60")],
     ["04 Mar 2026", "DIRECT DEBIT TO CITY COUNCIL TAX", n("142.00"), n(""), n("1,095.60")],
     ["06 Mar 2026", "STANDING ORDER TO MR J SMITH RENT FOR MARCH PAID MONTHLY REF 2211", n("650.00"), n(""),
      n("445.60")],
     ["10 Mar 2026", "BANK CREDIT ACME LTD SALARY", n(""), n("1,850.00"), n("2,295.60")],
     ["13 Mar 2026", "CARD PAYMENT TO PETROL STATION", n("48.20"), n(""), n("2,247.40")],
     ["18 Mar 2026", "CASH MACHINE WITHDRAWAL", n("100.00"), n(""), n("2,147.40")],
     ["24 Mar 2026", "CARD PAYMENT TO BOOKSHOP", n("17.99"), n(""), n("2,129.41")],
     ["29 Mar 2026", "DIRECT DEBIT TO WATER COMPANY", n("122.89"), n(""), n("2,006.52")]],
    columns=UK_COLUMNS, widths=UK_WIDTHS)
STATEMENTS["description_wraps_next"] = page(
    uk_head(("01 Apr 2026", "30 Apr 2026"), "2,006.52", "2,531.99"),
    [["01 Apr 2026", "CARD PAYMENT TO CORNER SHOP", n("8.75"), n(""), n("1,997.77")],
     ["06 Apr 2026", "STANDING ORDER TO MR J SMITH RENT FOR APRIL PAID MONTHLY REF 2211", n("650.00"), n(""),
      n("1,347.77")],
     ["10 Apr 2026", "BANK CREDIT ACME LTD SALARY AND EXPENSES FOR THE QUARTER", n(""), n("1,250.00"),
      n("2,597.77")],
     ["22 Apr 2026", "CARD PAYMENT TO BOOKSHOP", n("65.78"), n(""), n("2,531.99")]],
    columns=UK_COLUMNS, widths=UK_WIDTHS)


# A checking statement whose every description wraps over four lines.
def us_head(period, opening, closing):
    return ("<h1>Example Prairie Bank</h1><p>Everyday Checking</p><p>Account number: ****4321</p>"
            f"<p>Statement period: {period[0]} through {period[1]}</p>"
            f"<p>Beginning balance on {period[0]} ${opening}</p><p>Ending balance on {period[1]} ${closing}</p>")


US_COLUMNS = ["Date", "Transaction description", "Withdrawals", "Deposits", "Balance"]
US_WIDTHS = ["10%", "24%", "18%", "18%", "18%"]


def us_row(date, lines, out, into, balance):
    return [date, "<br>".join(html.escape(x) for x in lines), n(out), n(into), n(balance)]


STATEMENTS["every_description_wraps"] = page(
    us_head(("04/01/2026", "04/30/2026"), "3,000.00", "4,112.34"),
    [us_row("04/02", ["POS PURCHASE", "FRESH MARKET #112", "SPRINGFIELD IL", "CARD 4321"], "54.21", "", "2,945.79"),
     us_row("04/03", ["ACH CREDIT", "ACME CORP", "PAYROLL", "PPD ID 99120"], "", "2,150.00", "5,095.79"),
     us_row("04/07", ["ONLINE TRANSFER", "TO SAVINGS", "XXXXXX2222", "REF 7781"], "500.00", "", "4,595.79"),
     us_row("04/10", ["CHECK PAID", "CHECK NO 1043", "IMAGE", "AVAILABLE"], "1,200.00", "", "3,395.79"),
     us_row("04/14", ["POS PURCHASE", "GAS N GO 0042", "SPRINGFIELD IL", "CARD 4321"], "38.45", "", "3,357.34"),
     us_row("04/18", ["MOBILE DEPOSIT", "CHECK 5521", "FROM J DOE", "REF 1102"], "", "850.00", "4,207.34"),
     us_row("04/22", ["ACH DEBIT", "CITY POWER", "UTILITY PMT", "PPD ID 31107"], "82.50", "", "4,124.84"),
     us_row("04/28", ["MONTHLY", "SERVICE FEE", "ACCOUNT", "ANALYSIS"], "12.50", "", "4,112.34")],
    columns=US_COLUMNS, widths=US_WIDTHS)
STATEMENTS["every_description_wraps_next"] = page(
    us_head(("05/01/2026", "05/31/2026"), "4,112.34", "5,417.15"),
    [us_row("05/01", ["ACH CREDIT", "ACME CORP", "PAYROLL", "PPD ID 99120"], "", "2,150.00", "6,262.34"),
     us_row("05/06", ["POS PURCHASE", "HARDWARE HUT", "SPRINGFIELD IL", "CARD 4321"], "112.19", "", "6,150.15"),
     us_row("05/15", ["CHECK PAID", "CHECK NO 1044", "IMAGE", "AVAILABLE"], "700.00", "", "5,450.15"),
     us_row("05/20", ["ACH DEBIT", "CITY WATER", "UTILITY PMT", "PPD ID 31108"], "33.00", "", "5,417.15")],
    columns=US_COLUMNS, widths=US_WIDTHS)


# A statement whose opening and closing balances are dated rows of the table.
def au_head(period):
    return ("<h1>Example Southern Bank</h1><p>Everyday Account</p><p>BSB 062-000 Account number 10004321</p>"
            f"<p>Statement period {period[0]} to {period[1]}</p>")


AU_COLUMNS = ["Date", "Transaction details", "Debit", "Credit", "Balance"]
STATEMENTS["balances_as_rows"] = page(
    au_head(("01 Mar 2026", "31 Mar 2026")),
    [["01 Mar 2026", "OPENING BALANCE", n(""), n(""), n("2,500.00")],
     ["03 Mar 2026", "EFTPOS WOOLSHED GROCERIES", n("86.40"), n(""), n("2,413.60")],
     ["07 Mar 2026", "SALARY ACME PTY LTD", n(""), n("3,100.00"), n("5,513.60")],
     ["12 Mar 2026", "BPAY CITY WATER", n("145.20"), n(""), n("5,368.40")],
     ["19 Mar 2026", "TRANSFER TO SAVINGS", n("1,000.00"), n(""), n("4,368.40")],
     ["27 Mar 2026", "ACCOUNT FEE", n("5.00"), n(""), n("4,363.40")],
     ["31 Mar 2026", "CLOSING BALANCE", n(""), n(""), n("4,363.40")]],
    columns=AU_COLUMNS)
STATEMENTS["balances_as_rows_next"] = page(
    au_head(("01 Apr 2026", "30 Apr 2026")),
    [["01 Apr 2026", "OPENING BALANCE", n(""), n(""), n("4,363.40")],
     ["04 Apr 2026", "EFTPOS CORNER CAFE", n("12.50"), n(""), n("4,350.90")],
     ["07 Apr 2026", "SALARY ACME PTY LTD", n(""), n("3,100.00"), n("7,450.90")],
     ["30 Apr 2026", "CLOSING BALANCE", n(""), n(""), n("7,450.90")]],
    columns=AU_COLUMNS)


# A card statement that prints no previous balance, a foreign row over three
# lines: the description, the foreign amount and its rate, the amount at the
# cell's foot.
def card_head(period, closing):
    return ("<h1>Example Card Services</h1><p>Card ending in 4321</p>"
            f"<p>Opening Date: {period[0]}</p><p>Closing Date: {period[1]}</p>"
            f"<p>New Balance: ${closing}</p><p>Minimum Payment Due: $25.00</p>")


def card_row(date, lines, amount):
    return [date, "<br>".join(html.escape(x) for x in lines), ("n bottom", amount)]


CARD_COLUMNS = ["Date", "Description", "Amount"]
CARD_WIDTHS = ["15%", "60%", "25%"]
STATEMENTS["card_foreign_rows"] = page(
    card_head(("03/01/2026", "03/31/2026"), "234.56"),
    [card_row("03/05", ["HOTEL PARIS", "EUR 123.45", "@ 1.0900"], "134.56"),
     card_row("03/09", ["BOOKSHOP"], "150.00"),
     card_row("03/12", ["PAYMENT - THANK YOU"], "-50.00")],
    columns=CARD_COLUMNS, widths=CARD_WIDTHS, foot="<p>Total Activity $234.56</p>")
# Two foreign amounts that total the converted ones.
STATEMENTS["card_foreign_rows_next"] = page(
    card_head(("04/01/2026", "04/30/2026"), "414.56"),
    [card_row("04/04", ["CAFE ROMA", "EUR 100.00", "@ 0.9000"], "90.00"),
     card_row("04/08", ["TAXI LONDON", "GBP 80.00", "@ 1.1250"], "90.00"),
     card_row("04/15", ["PAYMENT - THANK YOU"], "-234.56"),
     card_row("04/20", ["GROCER"], "234.56")],
    columns=CARD_COLUMNS, widths=CARD_WIDTHS, foot="<p>Total Activity $180.00</p>")

# A statement printed landscape, then turned upside down (make.py turns it).
STATEMENTS["upside_down"] = page(
    "<h1>Example Harbour Bank</h1><p>Account ending in 4321</p>"
    "<p>Statement period 01/03/2026 to 31/03/2026</p><p>Opening balance 2,345.67</p>"
    "<p>Closing balance 2,280.24</p>",
    [["02/03/2026", "CARD PAYMENT CORNER SHOP", n("-20.43")],
     ["14/03/2026", "SALARY ACME LTD", n("1,000.00")],
     ["20/03/2026", "STANDING ORDER RENT", n("-1,045.00")]],
    columns=["Date", "Description", "Amount"], landscape=True, foot="<p>End of transactions</p>")


# Statements over several pages, as a bank's web banking prints them: each
# page with the bank's head, the table's heading and the bank's footer.
def money(cents):
    return f"{'-' if cents < 0 else ''}{abs(cents) // 100:,}.{abs(cents) % 100:02d}"


# Per statement printed here, the rows a reader must take from it: date
# (ISO), description, cents; written beside the PDF as <name>.rows.
TRUTH = {}


def iso(date):
    a, b, y = date.split("/")
    return f"{y}-{b}-{a}" if int(a) > 12 or TRUTH_DAY_FIRST[0] else f"{y}-{a}-{b}"


TRUTH_DAY_FIRST = [True]


def record(name, moves, day_first=True):
    TRUTH_DAY_FIRST[0] = day_first
    TRUTH[name] = [(iso(d), w, c) for d, w, c in moves]


def with_balances(opening, moves):
    """Rows [date, description, out, in, balance] from (date, description,
    cents) moves, the balance run on from `opening` (cents)."""
    rows, balance = [], opening
    for date, what, cents in moves:
        balance += cents
        rows.append([date, html.escape(what), n(money(-cents) if cents < 0 else ""),
                     n(money(cents) if cents > 0 else ""), n(money(balance))])
    return rows, balance


def pages_of(heads, tables, feet, *, columns, widths=None, landscape=False):
    """One printed page per table: its head above, its foot below, a page
    break after each but the last."""
    cols = "".join(
        f'<th style="width:{w}">{html.escape(c)}</th>' if w else f"<th>{html.escape(c)}</th>"
        for c, w in zip(columns, widths or [None] * len(columns)))
    body = []
    for k, (head, rows, foot) in enumerate(zip(heads, tables, feet)):
        trs = "".join("<tr>" + "".join(
            f'<td class="{c[0]}">{c[1]}</td>' if isinstance(c, tuple) else f"<td>{c}</td>" for c in row) + "</tr>"
            for row in rows)
        brk = "" if k + 1 == len(tables) else " style='break-after: page'"
        body.append(f"<div{brk}>{head}<table class='rows'><thead><tr>{cols}</tr></thead>"
                    f"<tbody>{trs}</tbody></table>{foot}</div>")
    size = "A4 landscape" if landscape else "A4"
    return (f"<!doctype html><html><head><meta charset='utf-8'><style>{CSS}"
            f"@page {{ size: {size}; margin: 14mm; }}</style></head><body>{''.join(body)}</body></html>")


def days(month, year, count, first=1, step=1):
    return [f"{first + (k * step) % 27:02d}/{month:02d}/{year}" for k in range(count)]


SHOPS = ["CARD PAYMENT TO CORNER SHOP", "DIRECT DEBIT CITY ENERGY", "CARD PAYMENT TO PETROL STATION",
         "CASH MACHINE HIGH STREET", "CARD PAYMENT TO BOOKSHOP", "DIRECT DEBIT WATER COMPANY",
         "STANDING ORDER MR J SMITH", "CARD PAYMENT TO PHARMACY", "ONLINE PAYMENT GAS CO"]


def spending(dates, seed, salary_every=9):
    moves = []
    for k, date in enumerate(dates):
        if k % salary_every == 4:
            moves.append((date, "BANK CREDIT ACME LTD SALARY", 150000 + 1000 * (seed % 7)))
        else:
            moves.append((date, SHOPS[(k + seed) % len(SHOPS)], -(1000 + (k * 7919 + seed * 104729) % 24000)))
    return moves


# A running footer on every page: the bank's notice and the page's number
# below each page's rows, the table's heading repeated on each page.
def footer_statement(name, month, year, opening, per_page):
    total = sum(per_page)
    moves = spending(sorted(days(month, year, total), key=lambda d: d[:2]), month)
    record(name, moves)
    rows, closing = with_balances(opening, moves)
    head = ("<h1>Example Western Bank</h1><p>Current Account</p><p>Account number 55504321</p>"
            f"<p>Statement period 01/{month:02d}/{year} to 28/{month:02d}/{year}</p>")
    first = head + f"<p>Opening balance {money(opening)}</p><p>Closing balance {money(closing)}</p>"
    tables, at = [], 0
    for count in per_page:
        tables.append(rows[at:at + count])
        at += count
    feet = [("<p>Example Western Bank plc. Registered office 1 Bank Street, Westtown. Authorised and regulated "
             f"by the Financial Authority.</p><p>Page {k + 1} of {len(per_page)}</p>") for k in range(len(per_page))]
    return pages_of([first] + [head] * (len(per_page) - 1), tables, feet,
                    columns=["Date", "Description", "Money out", "Money in", "Balance"],
                    widths=["14%", "44%", "14%", "14%", "14%"]), rows, closing


STATEMENTS["running_footer"], _, _footer_closing = footer_statement("running_footer", 1, 2026, 345612, [9, 9, 9, 7])
STATEMENTS["running_footer_next"], _, _ = footer_statement("running_footer_next", 2, 2026, _footer_closing, [8, 8, 5])


# Each page opens with the balance brought forward and closes with the
# balance carried forward; the head prints no balance of its own.
def forward_statement(name, month, year, opening, per_page):
    total = sum(per_page)
    moves = spending(sorted(days(month, year, total), key=lambda d: d[:2]), month + 3)
    record(name, moves)
    rows, closing = with_balances(opening, moves)
    head = ("<h1>Example Midland Bank</h1><p>Your Current Account</p>"
            "<p>Sort code 40-11-22 Account number 71234321</p>"
            f"<p>Statement period 01/{month:02d}/{year} to 28/{month:02d}/{year}</p>")
    tables, at, balance = [], 0, opening
    for count in per_page:
        page_rows = rows[at:at + count]
        first_date = page_rows[0][0]
        last_date = page_rows[-1][0]
        carried = page_rows[-1][4]
        tables.append([[first_date, "BALANCE BROUGHT FORWARD", n(""), n(""), n(money(balance))]] + page_rows +
                      [[last_date, "BALANCE CARRIED FORWARD", n(""), n(""), carried]])
        balance = int(carried[1].replace(",", "").replace(".", ""))
        at += count
    feet = [f"<p>Page {k + 1}</p>" for k in range(len(per_page))]
    return pages_of([head] * len(per_page), tables, feet,
                    columns=["Date", "Description", "Paid out", "Paid in", "Balance"],
                    widths=["14%", "44%", "14%", "14%", "14%"]), closing


STATEMENTS["page_balances"], _forward_closing = forward_statement("page_balances", 3, 2026, 412233, [28, 28, 28])
STATEMENTS["page_balances_next"], _ = forward_statement("page_balances_next", 4, 2026, _forward_closing, [20, 15])


# A credit union's statement of two accounts, each its own table between a
# beginning and an ending balance.
def union_statement(name, period, accounts, *, numbered):
    parts = ["<h1>Example Valley Credit Union</h1><p>Member number 778812</p>",
             f"<p>Statement period {period[0]} to {period[1]}</p>"]
    for k, (title, number, opening, moves) in enumerate(accounts):
        record(f"{name}.{k + 1}", moves, day_first=False)
        rows, closing = with_balances(opening, moves)
        title = f"{title} Account Number {number}" if numbered else title
        parts.append(f"<h2>{html.escape(title)}</h2><p>Beginning Balance {money(opening)}</p>")
        cols = "".join(f"<th>{c}</th>" for c in ["Date", "Description", "Withdrawals", "Deposits", "Balance"])
        trs = "".join("<tr>" + "".join(
            f'<td class="{c[0]}">{c[1]}</td>' if isinstance(c, tuple) else f"<td>{c}</td>" for c in row) + "</tr>"
            for row in rows)
        parts.append(f"<table class='rows'><thead><tr>{cols}</tr></thead><tbody>{trs}</tbody></table>"
                     f"<p>Ending Balance {money(closing)}</p>")
    parts.append("<p>Federally insured by the credit union fund.</p>")
    return (f"<!doctype html><html><head><meta charset='utf-8'><style>{CSS}h2 {{ font-size: 12pt; margin: 12pt 0 2pt 0; }}"
            f"@page {{ size: A4; margin: 14mm; }}</style></head><body>{''.join(parts)}</body></html>")


def union_accounts(month, savings, checking):
    return [("Share Savings", "0012345601", savings,
             [(f"{month:02d}/03/2026", "DIVIDEND", 1250), (f"{month:02d}/15/2026", "TRANSFER TO CHECKING", -50000),
              (f"{month:02d}/28/2026", "DEPOSIT BRANCH", 20000)]),
            ("Everyday Checking", "0012345602", checking,
             [(f"{month:02d}/05/2026", "PAYROLL ACME", 210000), (f"{month:02d}/16/2026", "TRANSFER FROM SAVINGS", 50000),
              (f"{month:02d}/20/2026", "GROCERY STORE", -13540)])]


for _name, _numbered in (("two_accounts", False), ("two_accounts_numbered", True)):
    STATEMENTS[_name] = union_statement(_name, ("03/01/2026", "03/31/2026"), union_accounts(3, 1500000, 231460),
                                        numbered=_numbered)
    STATEMENTS[_name + "_next"] = union_statement(_name + "_next", ("04/01/2026", "04/30/2026"),
                                                  union_accounts(4, 1471250, 477920), numbered=_numbered)

# A landscape statement of a month's rows, turned upside down.
_turned_moves = spending([f"{1 + k % 28:02d}/03/2026" for k in sorted(range(30), key=lambda k: 1 + k % 28)], 5, 6)
_turned_rows, _turned_closing = with_balances(234567, _turned_moves)
STATEMENTS["landscape_upside_down"] = page(
    "<h1>Example Harbour Bank</h1><p>Account ending in 4321</p>"
    "<p>Statement period 01/03/2026 to 31/03/2026</p><p>Opening balance 2,345.67</p>"
    f"<p>Closing balance {money(_turned_closing)}</p>",
    _turned_rows, columns=["Date", "Description", "Withdrawals", "Deposits", "Balance"], landscape=True,
    foot="<p>End of transactions</p>")
TURNED = {"upside_down": 180, "landscape_upside_down": 180}


# A summary panel beside the table's first rows, printed after the table:
# its figures stand at the rows' heights.
PANEL_WIDTHS = ["23%", "29%", "16%", "16%", "16%"]


def with_panel(text, panel):
    return (text.replace("<table class='rows'>",
                         "<div style='display:flex;align-items:flex-start'><div style='flex:1'><table class='rows'>", 1)
            .replace("</table>", "</table></div><div style='width:26%;margin:24pt 0 0 10pt'>" + panel + "</div></div>",
                     1))


def summary(money_in, money_out):
    return "".join(f"<p style='margin:0;padding:1pt 0'>{x}</p>" for x in (
        f"Money in {money_in}", f"Money out {money_out}", "Interest paid 0.00", "Overdraft limit 500.00"))


STATEMENTS["panel_beside_rows"] = with_panel(page(
    uk_head(("01 Mar 2026", "31 Mar 2026"), "1,000.00", "1,949.65"),
    [["02 Mar 2026", "CORNER SHOP", n("12.40"), n(""), n("987.60")],
     ["05 Mar 2026", "SALARY", n(""), n("1,500.00"), n("2,487.60")],
     ["09 Mar 2026", "CITY WATER", n("122.95"), n(""), n("2,364.65")],
     ["14 Mar 2026", "BOOKSHOP", n("25.00"), n(""), n("2,339.65")],
     ["20 Mar 2026", "ENERGY CO", n("190.00"), n(""), n("2,149.65")],
     ["27 Mar 2026", "MR J SMITH", n("200.00"), n(""), n("1,949.65")]],
    columns=UK_COLUMNS, widths=PANEL_WIDTHS), summary("1,500.00", "550.35"))
STATEMENTS["panel_beside_rows_next"] = with_panel(page(
    uk_head(("01 Apr 2026", "30 Apr 2026"), "1,949.65", "3,117.95"),
    [["03 Apr 2026", "CORNER SHOP", n("8.75"), n(""), n("1,940.90")],
     ["05 Apr 2026", "SALARY", n(""), n("1,500.00"), n("3,440.90")],
     ["11 Apr 2026", "CITY WATER", n("122.95"), n(""), n("3,317.95")],
     ["28 Apr 2026", "MR J SMITH", n("200.00"), n(""), n("3,117.95")]],
    columns=UK_COLUMNS, widths=PANEL_WIDTHS), summary("1,500.00", "331.70"))


# Card purchases whose description runs over four lines, the first with the
# day the card was used.
US_DAILY = ["Date", "Description", "Withdrawals", "Deposits", "Ending daily balance"]
STATEMENTS["description_four_lines"] = page(
    us_head(("01/01/2026", "01/31/2026"), "2,000.00", "3,423.46"),
    [us_row("01/04", ["Purchase authorized on 01/03", "GROCER 1234", "S3800011234567 Card", "1234"], "45.10", "",
            "1,954.90"),
     us_row("01/05", ["ENERGY CO", "DIRECT DEBIT REF 0001234"], "88.00", "", "1,866.90"),
     us_row("01/06", ["Purchase authorized on 01/05", "FUEL STOP 88", "S3800022345678 Card", "1234"], "40.00", "",
            "1,826.90"),
     us_row("01/09", ["ACME CORP PAYROLL", "PPD ID 99120"], "", "2,150.00", "3,976.90"),
     us_row("01/12", ["Purchase authorized on 01/11", "PHARMACY 12", "S3800033456789 Card", "1234"], "23.45", "",
            "3,953.45"),
     us_row("01/15", ["Online transfer to", "SAVINGS XXXXXX2222"], "500.00", "", "3,453.45"),
     us_row("01/20", ["Purchase authorized on 01/19", "BOOKSHOP 7", "S3800044567890 Card", "1234"], "19.99", "",
            "3,433.46"),
     us_row("01/27", ["Monthly service fee"], "10.00", "", "3,423.46")],
    columns=US_DAILY, widths=US_WIDTHS)
STATEMENTS["description_four_lines_next"] = page(
    us_head(("02/01/2026", "02/28/2026"), "3,423.46", "5,412.76"),
    [us_row("02/02", ["Purchase authorized on 02/01", "GROCER 1234", "S3800055678901 Card", "1234"], "61.20", "",
            "3,362.26"),
     us_row("02/05", ["ENERGY CO", "DIRECT DEBIT REF 0001299"], "91.00", "", "3,271.26"),
     us_row("02/09", ["ACME CORP PAYROLL", "PPD ID 99120"], "", "2,150.00", "5,421.26"),
     us_row("02/16", ["Purchase authorized on 02/14", "CAFE 22", "S3800066789012 Card", "1234"], "8.50", "",
            "5,412.76")],
    columns=US_DAILY, widths=US_WIDTHS)


# A narration that wraps beside its reference and value date columns.
VALUE_COLUMNS = ["Date", "Narration", "Chq./Ref.No.", "Value Dt", "Withdrawal Amt.", "Deposit Amt.",
                 "Closing Balance"]
VALUE_WIDTHS = ["10%", "24%", "14%", "10%", "14%", "14%", "14%"]


def value_row(date, narration, ref, out, into, balance):
    return [date, "<br>".join(html.escape(x) for x in narration), ref, date, n(out), n(into), n(balance)]


STATEMENTS["narration_value_date"] = page(
    lakh_head(("01/01/26", "31/01/26"), "50,000.00", "1,12,475.00"),
    [value_row("02/01/26", ["UPI-GROCERY MART", "PAYMENT"], "0000401122", "2,450.00", "", "47,550.00"),
     value_row("05/01/26", ["NEFT CR-SALARY", "ACME"], "000012345", "", "1,25,000.00", "1,72,550.00"),
     value_row("10/01/26", ["ACH D-HOME LOAN", "EMI"], "0000112233", "35,075.00", "", "1,37,475.00"),
     value_row("18/01/26", ["IMPS-RENT", "LANDLORD"], "0000501234", "25,000.00", "", "1,12,475.00")],
    columns=VALUE_COLUMNS, widths=VALUE_WIDTHS, foot="<p>*** End of Statement ***</p>")
STATEMENTS["narration_value_date_next"] = page(
    lakh_head(("01/02/26", "28/02/26"), "1,12,475.00", "2,00,858.00"),
    [value_row("03/02/26", ["UPI-PHARMACY", "PAYMENT"], "0000402001", "1,542.00", "", "1,10,933.00"),
     value_row("05/02/26", ["NEFT CR-SALARY", "ACME"], "000012346", "", "1,25,000.00", "2,35,933.00"),
     value_row("10/02/26", ["ACH D-HOME LOAN", "EMI"], "0000112234", "35,075.00", "", "2,00,858.00")],
    columns=VALUE_COLUMNS, widths=VALUE_WIDTHS, foot="<p>*** End of Statement ***</p>")


# A busy account: many rows a day in withdrawal and deposit columns, the
# balance printed on each day's last row only.
def busy_rows(month, days, opening, name=None):
    rows, balance, moves = [], opening, []
    for d, count in days:
        for k in range(count):
            cents = 100 * (3 + (d * 7 + k * 13) % 40) + (k * 37) % 100
            into = k % 4 == 1
            balance += cents if into else -cents
            last = k == count - 1
            money = f"{cents // 100:,}.{cents % 100:02d}"
            what = ("CARD REFUND SHOP %02d" if into else "CARD PURCHASE SHOP %02d") % k
            moves.append((f"{month:02d}/{d:02d}/2026", what, cents if into else -cents))
            rows.append([f"{month:02d}/{d:02d}", what,
                         n("" if into else money), n(money if into else ""),
                         n(f"{balance // 100:,}.{balance % 100:02d}" if last else "")])
    if name:
        record(name, moves, day_first=False)
    return rows, balance


def busy_page(name, period, month, days, opening):
    rows, closing = busy_rows(month, days, opening, name)
    money = lambda c: f"{c // 100:,}.{c % 100:02d}"
    return page(us_head(period, money(opening), money(closing)), rows, columns=US_DAILY, widths=US_WIDTHS)


STATEMENTS["busy_day"] = busy_page("busy_day", ("03/01/2026", "03/31/2026"), 3, [(2, 3), (9, 14), (16, 20)], 500000)
STATEMENTS["busy_day_next"] = busy_page("busy_day_next", ("04/01/2026", "04/30/2026"), 4, [(3, 16), (20, 2)],
                                        busy_rows(3, [(2, 3), (9, 14), (16, 20)], 500000)[1])


# A card statement whose every row is foreign, its previous balance printed.
def card_opening_head(period, opening, closing):
    return ("<h1>Example Card Services</h1><p>Card ending in 4321</p>"
            f"<p>Opening Date: {period[0]}</p><p>Closing Date: {period[1]}</p>"
            f"<p>Previous Balance: ${opening}</p><p>New Balance: ${closing}</p><p>Minimum Payment Due: $25.00</p>")


STATEMENTS["card_all_foreign"] = page(
    card_opening_head(("05/01/2026", "05/31/2026"), "100.00", "306.56"),
    [card_row("05/03", ["HOTEL PARIS", "EUR 123.45", "@ 1.0900"], "134.56"),
     card_row("05/10", ["CAFE ROMA", "EUR 20.00", "@ 1.1000"], "22.00"),
     card_row("05/18", ["TAXI LONDON", "GBP 40.00", "@ 1.2500"], "50.00")],
    columns=CARD_COLUMNS, widths=CARD_WIDTHS, foot="<p>Total Activity $206.56</p>")
STATEMENTS["card_all_foreign_next"] = page(
    card_opening_head(("06/01/2026", "06/30/2026"), "306.56", "235.50"),
    [card_row("06/02", ["MUSEUM", "EUR 15.00", "@ 1.1000"], "16.50"),
     card_row("06/12", ["HOTEL ROMA", "EUR 200.00", "@ 1.0950"], "219.00"),
     card_row("06/20", ["PAYMENT - THANK YOU"], "-306.56")],
    columns=CARD_COLUMNS, widths=CARD_WIDTHS, foot="<p>Total Activity -71.06</p>")


def main():
    browser = os.environ.get("CHROMIUM", "chromium")
    only = set(sys.argv[1:])
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in STATEMENTS.items():
            if only and name not in only:
                continue
            src = os.path.join(tmp, name + ".html")
            with open(src, "w", encoding="utf-8") as f:
                f.write(text)
            out = os.path.join(HERE, name + ".pdf")
            printed = os.path.join(tmp, name + ".pdf")
            subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-pdf-header-footer",
                            f"--user-data-dir={tmp}/profile", f"--print-to-pdf={printed}", "file://" + src],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if name in TRUTH or any(t.startswith(name + ".") for t in TRUTH):
                for key, rows in TRUTH.items():
                    if key == name or key.startswith(name + "."):
                        with open(os.path.join(HERE, key + ".rows"), "w", encoding="utf-8") as f:
                            f.writelines(f"{d}\t{w}\t{c}\n" for d, w, c in rows)
            if name in TURNED:
                # The page drawn turned, as a print driver saves a page fed
                # the wrong way round: the content itself upside down.
                subprocess.run(["qpdf", printed, f"--rotate=+{TURNED[name]}", "--flatten-rotation", out], check=True)
            else:
                os.replace(printed, out)


if __name__ == "__main__":
    main()

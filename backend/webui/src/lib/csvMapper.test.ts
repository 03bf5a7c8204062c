import { describe, expect, it } from 'vitest';
import { applyProfile, fileRows, fromHeaderLine, headerLineOf, headerLineOptions, initialForm, mapperProblem, mapperSubmit, offeredProfiles, withFirstLine } from './csvMapper';

describe('guessing the columns from the headers', () => {
  it.each([
    [
      'money out and in columns',
      ['Posted Date', 'Description', 'Debit', 'Credit'],
      { date: 'Posted Date', payee: 'Description', debit: 'Debit', credit: 'Credit', amount: '' },
      'debit_credit',
      false,
    ],
    ['the first date-like header in file order', ['Transaction Date', 'Date', 'Payee', 'Amt'], { date: 'Transaction Date', payee: 'Payee', amount: 'Amt' }, 'standard', false],
    ['a status column', ['DATE', 'Merchant', 'Amount', 'Status'], { status: 'Status', excludeStatuses: 'Declined, Reverted' }, 'standard', true],
    ['a memo and an account column', ['Date', 'Name', 'Amount', 'Notes', 'Account #'], { memo: 'Notes', accountRefColumn: 'Account #', excludeStatuses: '' }, 'standard', true],
    ['nothing known', ['When', 'What', 'How much'], { date: '', payee: '', amount: '' }, 'standard', false],
    ['a running balance', ['Date', 'Description', 'Amount', 'Running Balance'], { amount: 'Amount', balance: 'Running Balance' }, 'standard', false],
  ])('%s', (_, headers, mapping, convention, more) => {
    const f = initialForm(headers);
    expect(f.mapping).toMatchObject(mapping);
    expect(f.convention).toBe(convention);
    expect(f.moreOptions).toBe(more);
    expect(f.dateFormat).toBe('2006-01-02');
  });

  it('starts from the options last used over the guesses', () => {
    const f = initialForm(['Date', 'Payee', 'Amount', 'Other'], {
      columnMapping: { date: 'Other', payee: 'Payee', debit: 'Amount' },
      dateFormat: '01/02/2006',
      amountSignConvention: 'debit_credit',
      invertAmount: true,
    });
    expect(f.mapping).toMatchObject({ date: 'Other', debit: 'Amount', amount: 'Amount' });
    expect([f.dateFormat, f.convention, f.reversed, f.moreOptions]).toEqual(['01/02/2006', 'debit_credit', true, true]);
  });
});

describe('the date format the sample shows', () => {
  const headers = ['Date', 'Description', 'Amount'];
  const sample = (...dates: string[]) => dates.map((d) => [d, 'Shop', '-1.00']);

  it.each([
    ['month first, a day past the 12th', sample('12/10/2026', '12/15/2026'), '01/02/2006'],
    ['day first, a day past the 12th', sample('10/12/2026', '15/12/2026'), '02/01/2006'],
    ['day first with a two-digit year, a day past the 12th', sample('10/12/26', '15/12/26'), '02/01/06'],
    ['month first with one-digit days', sample('12/1/2026', '12/15/2026'), '1/2/2006'],
    ['year first', sample('2026-12-10'), '2006-01-02'],
    ['a line of no date among them', sample('12/10/2026', 'not a date', '12/15/2026'), '01/02/2006'],
    ['with a time of day', sample('2026-02-03T14:22:00', '2026-02-13T09:05:11'), '2006-01-02T15:04:05'],
    ['with a time of day after a space', sample('2026-02-13 09:05:11'), '2006-01-02 15:04:05'],
  ])('%s', (_n, rows, layout) => {
    const f = initialForm(headers, null, rows);
    expect([f.dateFormat, f.dateQuestion]).toEqual([layout, null]);
    expect(mapperProblem(f)).toBe('');
  });

  it('asks for the format, never keeps one, when the dates fit none offered', () => {
    const f = initialForm(headers, null, sample('10.12.2026', '11.12.2026'));
    expect([f.dateFormat, f.dateQuestion, f.unreadDate]).toEqual(['', null, '10.12.2026']);
    expect(mapperProblem(f)).toBe('Choose the date format: no format offered reads 10.12.2026 as written.');
    expect(mapperProblem({ ...f, dateFormat: '01/02/2006' })).toBe('');
  });

  it('reads a date cell that says what day it counts as by its first day', () => {
    const f = initialForm(headers, null, sample('01/20/2026 as of 01/17/2026', '01/21/2026'));
    expect([f.dateFormat, f.dateQuestion, f.unreadDate]).toEqual(['01/02/2006', null, '']);
  });

  it('asks which when month first and day first both read every date, with both readings of the first', () => {
    const f = initialForm(headers, null, sample('03/04/2026', '05/06/2026'));
    expect(f.dateFormat).toBe('');
    expect(f.dateQuestion).toEqual({
      sample: '03/04/2026',
      choices: [
        { layout: '01/02/2006', name: 'MM/DD/YYYY', reading: 'Mar 4, 2026' },
        { layout: '02/01/2006', name: 'DD/MM/YYYY', reading: 'Apr 3, 2026' },
      ],
    });
    expect(mapperProblem(f)).toBe('Say how the file writes its dates: is 03/04/2026 Mar 4, 2026 or Apr 3, 2026?');
    expect(initialForm(headers, null, sample('01/07/25', '02/07/25')).dateQuestion?.choices.map((c) => [c.name, c.reading])).toEqual([
      ['MM/DD/YY', 'Jan 7, 2025'],
      ['DD/MM/YY', 'Jul 1, 2025'],
    ]);
    // The options last used answer it; so does a saved format.
    expect(initialForm(headers, { dateFormat: '02/01/2006' }, sample('03/04/2026')).dateQuestion).toBeNull();
    const saved = applyProfile(f, { columnMapping: { date: 'Date', payee: 'Description', amount: 'Amount' }, dateFormat: '01/02/2006', amountSignConvention: 'standard' });
    expect(mapperProblem(saved)).toBe('');
  });
});

describe('a saved format as the start', () => {
  const saved = (date: string, accountRefColumn?: string) => ({
    id: date,
    name: date,
    columnMapping: { date, payee: 'Payee', amount: 'Amount', ...(accountRefColumn ? { accountRefColumn } : {}) },
    dateFormat: '02/01/2006',
    amountSignConvention: 'standard',
  });

  it('offers only formats whose date column the file has', () => {
    expect(offeredProfiles([saved('Date'), saved('Posted')], ['Date', 'Payee']).map((p) => p.name)).toEqual(['Date']);
  });

  it('matches a format saved with the byte-order mark of its file before the first column', () => {
    const marked = saved('\uFEFFDate');
    expect(offeredProfiles([marked], ['Date', 'Payee'])).toEqual([marked]);
    expect(applyProfile(initialForm(['Date', 'Payee', 'Amount']), marked).mapping.date).toBe('Date');
  });

  it('replaces the amount, memo and status columns and keeps the account column when the format names none', () => {
    const form = initialForm(['Date', 'Payee', 'Amount', 'Memo', 'Status', 'Card', 'Debit']);
    form.convention = 'debit_credit';
    const next = applyProfile(form, saved('Date'));
    expect(next.mapping).toMatchObject({ date: 'Date', amount: 'Amount', debit: '', memo: '', status: '', excludeStatuses: '', accountRefColumn: 'Card' });
    expect([next.convention, next.dateFormat, next.moreOptions]).toEqual(['standard', '02/01/2006', false]);
    expect(applyProfile(form, saved('Date', 'Acct')).mapping.accountRefColumn).toBe('Acct');
  });
});

describe('validation and the mapping handed back', () => {
  const form = (mapping: Record<string, string>, convention = 'standard') => ({ ...initialForm([]), mapping: { ...initialForm([]).mapping, ...mapping }, convention });
  it.each([
    [{}, 'standard', 'Choose the date column.'],
    [{ date: 'D' }, 'standard', 'Choose the description column.'],
    [{ date: 'D', payee: 'P' }, 'standard', 'Choose the amount column.'],
    [{ date: 'D', payee: 'P' }, 'debit_credit', 'Choose the money out column, the money in column, or both.'],
    [{ date: 'D', payee: 'P', credit: 'In' }, 'debit_credit', ''],
    [{ date: 'D', payee: 'P', amount: 'A' }, 'standard', ''],
  ])('%o as %s: %s', (mapping, convention, problem) => {
    expect(mapperProblem(form(mapping, convention))).toBe(problem);
  });

  it.each([
    ['the amount of the one-column convention only', { date: 'D', payee: 'P', amount: 'A', debit: 'X' }, 'standard', { date: 'D', payee: 'P', amount: 'A' }],
    ['money out and in', { date: 'D', payee: 'P', amount: 'A', debit: 'Out', credit: 'In' }, 'debit_credit', { date: 'D', payee: 'P', debit: 'Out', credit: 'In' }],
    ['a status without exclusions', { date: 'D', payee: 'P', amount: 'A', status: 'S', excludeStatuses: '  ' }, 'standard', { date: 'D', payee: 'P', amount: 'A', status: 'S' }],
    [
      'exclusions beside a status, memo and account',
      { date: 'D', payee: 'P', amount: 'A', status: 'S', excludeStatuses: 'Declined', memo: 'M', accountRefColumn: 'C' },
      'standard',
      { date: 'D', payee: 'P', amount: 'A', memo: 'M', status: 'S', accountRefColumn: 'C', excludeStatuses: 'Declined' },
    ],
    ['exclusions without a status column', { date: 'D', payee: 'P', amount: 'A', excludeStatuses: 'Declined' }, 'standard', { date: 'D', payee: 'P', amount: 'A' }],
    ['a side beside one amount column', { date: 'D', payee: 'P', amount: 'A', side: 'Dr/Cr' }, 'standard', { date: 'D', payee: 'P', amount: 'A', side: 'Dr/Cr' }],
    ['no side beside money out and in', { date: 'D', payee: 'P', debit: 'Out', side: 'Dr/Cr' }, 'debit_credit', { date: 'D', payee: 'P', debit: 'Out' }],
    ['a balance column', { date: 'D', payee: 'P', debit: 'Out', balance: 'B' }, 'debit_credit', { date: 'D', payee: 'P', debit: 'Out', balance: 'B' }],
  ])('%s', (_, mapping, convention, columnMapping) => {
    const f = { ...form(mapping, convention), reversed: true, saveAs: '  Big Bank  ' };
    expect(mapperSubmit(f)).toEqual({ columnMapping, dateFormat: '2006-01-02', amountSignConvention: convention, invertAmount: true, saveAs: 'Big Bank' });
  });
});

describe('a side column', () => {
  it.each([
    ['named so', ['Txn Date', 'Narration', 'Amount', 'Dr/Cr', 'Balance'], [['01/07/2025', 'RENT', '1,245.50', 'DR', '98,754.50']], 'Dr/Cr'],
    ['told by its values', ['Date', 'Description', 'Amount', 'Type'], [['2025-07-01', 'RENT', '45.10', 'Dr'], ['2025-07-02', 'PAY', '500.00', 'cr']], 'Type'],
    ['none where the values are other words', ['Date', 'Description', 'Amount', 'Type'], [['2025-07-01', 'RENT', '45.10', 'POS']], ''],
  ])('%s', (_, headers, rows, side) => {
    const f = initialForm(headers, null, rows);
    expect(f.mapping.side).toBe(side);
    expect(f.convention).toBe('standard');
    // The side column stands among the further options, opened when one is found.
    expect(f.moreOptions).toBe(side !== '');
  });
});

describe('a file whose first line is data', () => {
  const firstLine = ['03/07/2025', '-45.10', 'COFFEE', '954.90'];
  const rows = [['04/07/2025', '-20.00', 'BUS', '934.90']];

  it('names the columns by their place, shows the first line as a row and hands back that the first line is data', () => {
    const f = initialForm(firstLine, null, rows, true);
    expect(f.firstLineIsData).toBe(true);
    // The dates of both lines are read, so the date column and its question are found.
    expect(f.mapping.date).toBe('Column 1');
    expect(f.dateQuestion?.sample).toBe('03/07/2025');
    const answered = { ...f, dateFormat: '02/01/2006', dateQuestion: null, mapping: { ...f.mapping, payee: 'Column 3', amount: 'Column 2', balance: 'Column 4' } };
    expect(mapperProblem(answered)).toBe('');
    expect(mapperSubmit(answered).columnMapping).toEqual({ date: 'Column 1', payee: 'Column 3', amount: 'Column 2', balance: 'Column 4', firstLineIsData: true });
  });

  it('reads the first line as names again when told, keeping the reversal', () => {
    const f = { ...initialForm(firstLine, null, rows, true), reversed: true };
    const named = withFirstLine(f, false, firstLine, rows);
    expect(named.firstLineIsData).toBe(false);
    expect(named.reversed).toBe(true);
    expect(mapperSubmit({ ...named, mapping: { ...named.mapping, date: '03/07/2025', payee: 'COFFEE', amount: '-45.10' } }).columnMapping).not.toHaveProperty('firstLineIsData');
    expect(withFirstLine(named, true, firstLine, rows).mapping.date).toBe('Column 1');
  });

  it('is what the options last used say', () => {
    const f = initialForm(firstLine, { columnMapping: { date: 'Column 1', payee: 'Column 3', amount: 'Column 2', firstLineIsData: true } }, rows, false);
    expect([f.firstLineIsData, f.mapping.amount]).toEqual([true, 'Column 2']);
  });
});

describe('files shaped as banks make them', () => {
  // A checking export whose first column names each line's kind.
  const checking =
    'Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #,\n' +
    'DEBIT,12/22/2025,"CORNER GROCERY 1123 SPRINGFIELD",-45.10,DEBIT_CARD,954.90,,\n' +
    'CREDIT,12/19/2025,"PAYROLL ACME CORP PPD ID: 9911",1500.00,ACH_CREDIT,1000.00,,\n' +
    'DEBIT,12/18/2025,"ONLINE TRANSFER TO SAV 4421",-200.00,ACCT_XFER,-500.00,,\n' +
    'DEBIT,12/17/2025,"STREAMFLIX.COM 800-555-0101",-15.49,DEBIT_CARD,-300.00,,\n' +
    'DEBIT,12/16/2025,"FUEL STOP 0042",-38.00,DEBIT_CARD,-284.51,,\n' +
    'DEBIT,12/15/2025,"PHARMACY 7781",-12.99,DEBIT_CARD,-246.51,,\n' +
    'CHECK,12/12/2025,"CHECK 1042",-120.00,CHECK_PAID,-233.52,1042,\n' +
    'DSLIP,12/10/2025,"DEPOSIT ID NUMBER 55120",300.00,DEPOSIT,-113.52,,\n' +
    'DEBIT,12/09/2025,"CAFE LUNA",-8.25,DEBIT_CARD,-413.52,,\n';
  // A transaction-type column of words that are sides in the first rows only.
  const tranType =
    'Date,Unique Id,Tran Type,Cheque Number,Payee,Memo,Amount\n' +
    '2025/12/01,2025120101,DEBIT,,"POWER CO","DD 4471",-142.00\n' +
    '2025/12/02,2025120201,CREDIT,,"SALARY","ACME LTD",2400.00\n' +
    '2025/12/03,2025120301,DEBIT,,"RATES","DD 1123",-80.00\n' +
    '2025/12/04,2025120401,CREDIT,,"INTEREST","",1.20\n' +
    '2025/12/05,2025120501,DEBIT,,"INSURANCE","DD 5561",-61.30\n' +
    '2025/12/06,2025120601,EFTPOS,,"SUPERMARKET","4835-****-****-1234",-96.40\n' +
    '2025/12/07,2025120701,TFR IN,,"FROM SAVINGS","",200.00\n' +
    '2025/12/08,2025120801,EFTPOS,,"CAFE","4835-****-****-1234",-6.50\n';
  // The amount's mark beside it, the balance's last, both named alike.
  const twoSides =
    'Date,Description,Amount,Dr / Cr,Balance,Dr / Cr\n01/07/2025,ATM WDL,"1,000.00",DR,"99,000.00",CR\n' +
    '02/07/2025,NEFT SALARY,"50,000.00",CR,"1,49,000.00",CR\n';
  // Named for what they belong to, the balance's first.
  const namedSides = 'Date,Narration,Balance Dr/Cr,Balance,Amount,Amount Dr/Cr\n01/07/2025,ATM WDL,CR,"99,000.00","1,000.00",DR\n';
  const read = (text: string) => {
    const headers = text.split('\n')[0].split(',');
    const rows = fileRows(text, headers);
    return { headers, rows, form: initialForm(headers, null, rows.slice(0, 5), false, rows) };
  };
  it.each([
    ['a checking export with a Details column', checking, { payee: 'Description', amount: 'Amount', balance: 'Balance', side: '' }],
    ['a transaction-type column', tranType, { payee: 'Payee', amount: 'Amount', memo: 'Memo', side: '' }],
    ['two "Dr / Cr" columns', twoSides, { payee: 'Description', amount: 'Amount', balance: 'Balance', side: 'Dr / Cr' }],
    ['side columns named for what they belong to', namedSides, { payee: 'Narration', amount: 'Amount', side: 'Amount Dr/Cr' }],
  ])('%s', (_, text, mapping) => {
    const { form } = read(text);
    expect(form.mapping).toMatchObject(mapping);
    expect(form.convention).toBe('standard');
  });

  it('tells a side column by every value of the file, not by the first rows', () => {
    const { headers, rows } = read(tranType);
    // Its first five rows are all DEBIT or CREDIT.
    expect(initialForm(headers, null, rows.slice(0, 5)).mapping.side).toBe('Tran Type');
    expect(initialForm(headers, null, rows.slice(0, 5), false, rows).mapping.side).toBe('');
  });

  it('reads quoted fields, other separators and title lines above the header', () => {
    expect(fileRows('Bank statement\nDate;Payee;Amount\n2025-01-02;"Shop; ""Main""\nSt";-1,50\r\n2025-01-03;Cafe;-2,00', ['Date', 'Payee', 'Amount'])).toEqual([
      ['2025-01-02', 'Shop; "Main"\nSt', '-1,50'],
      ['2025-01-03', 'Cafe', '-2,00'],
    ]);
    expect(fileRows('A,B\n1,2\n', ['X'])).toEqual([]);
  });

  it.each([
    ['a side name shared beside the amount', twoSides, {}, false, false, ''],
    ['a side name shared away from the amount', 'Date,Dr / Cr,Description,Amount,Balance,Dr / Cr\n', {}, false, false, 'Two columns are called "Dr / Cr"'],
    ['two columns headed Amount: the right-hand one is read', 'Date,Description,Amount,Amount,Balance\n', { side: '' }, false, false, ''],
    ['an amount named like the balance: a first line of values', '01/03/2025,1000.00,OPENING DEPOSIT,1000.00\n', { date: '01/03/2025', payee: 'OPENING DEPOSIT', amount: '1000.00', balance: '1000.00' }, false, true, 'If the first line is data, say so'],
  ])('%s', (_, text, mapping, firstLineIsData, readsAsRow, words) => {
    const headers = text.split('\n')[0].split(',');
    const f = initialForm(headers, null, [], firstLineIsData);
    const form = { ...f, dateQuestion: null, dateFormat: '02/01/2006', mapping: { ...f.mapping, date: f.mapping.date || 'Date', payee: f.mapping.payee || 'Description', amount: f.mapping.amount || 'Amount', side: f.mapping.side || 'Dr / Cr', ...mapping } };
    if (words) expect(mapperProblem(form, headers, readsAsRow)).toContain(words);
    else expect(mapperProblem(form, headers, readsAsRow)).toBe('');
  });
});

describe('files of brokerages and card apps, and their lines', () => {
  const read = (text: string) => {
    const lines = text.split('\n');
    const headers = lines[0].split(',');
    const rows = fileRows(text, headers);
    return initialForm(headers, null, rows.slice(0, 5), false, rows);
  };
  it.each([
    [
      'a cleared flag beside signed amounts is no side',
      'Date,Description,Amount,Cleared\n2026-01-02,SHOP,-4.25,C\n2026-01-03,PAY,500.00,\n2026-01-04,CAFE,-3.10,C\n',
      { amount: 'Amount', side: '' },
    ],
    [
      'one side only beside signed amounts is a flag even where it agrees with them',
      'Date,Description,Amount,Checked\n2026-01-02,SHOP,-4.25,\n2026-01-03,PAY,500.00,Cr\n',
      { amount: 'Amount', side: '' },
    ],
    [
      'the same column beside unsigned amounts marks one side',
      'Date,Description,Amount,Type\n2026-01-02,SHOP,4.25,\n2026-01-03,PAY,500.00,CR\n2026-01-04,CAFE,3.10,\n',
      { amount: 'Amount', side: 'Type' },
    ],
    [
      'sides that agree with the signs stay a side column',
      'Date,Description,Amount,Type\n2026-01-02,SHOP,-4.25,DR\n2026-01-03,PAY,500.00,CR\n',
      { amount: 'Amount', side: 'Type' },
    ],
    [
      "a brokerage's cash history",
      'Run Date,Action,Symbol,Amount ($),Cash Balance ($),Settlement Date\n01/20/2026 as of 01/17/2026,DIVIDEND RECEIVED SPAXX,SPAXX,4.12,1004.12,\n' +
        '01/21/2026,YOU BOUGHT VANGUARD TOTAL STOCK,VTI,-500.00,504.12,01/22/2026\n',
      { date: 'Run Date', payee: 'Action', amount: 'Amount ($)', balance: 'Cash Balance ($)', status: '' },
    ],
    [
      "a card app's export with its State",
      'Type,Product,Started Date,Completed Date,Description,Amount,Fee,Currency,State,Balance\n' +
        'CARD_PAYMENT,Current,2026-01-03 10:00:00,,Shop,-19.99,0.00,EUR,REVERTED,\n' +
        'TOPUP,Current,2026-01-04 09:00:00,2026-01-04 09:00:01,Top-up,100.00,0.00,EUR,COMPLETED,100.00\n',
      { date: 'Started Date', payee: 'Description', amount: 'Amount', balance: 'Balance', status: 'State', excludeStatuses: 'Declined, Reverted' },
    ],
    [
      'money out and in counted in a currency',
      'Transaction date,Value date,Description,Withdrawals (SGD),Deposits (SGD)\n15/02/2026,15/02/2026,FAST PAYMENT,100.00,\n',
      { date: 'Transaction date', debit: 'Withdrawals (SGD)', credit: 'Deposits (SGD)' },
    ],
  ])('%s', (_, text, mapping) => {
    const f = read(text);
    expect(f.mapping).toMatchObject(mapping);
    expect(f.dateQuestion).toBeNull();
    expect(f.dateFormat).not.toBe('');
  });

  it('proposes the line of the names below a title as wide as the table, and reads the file from there', () => {
    const text = 'Cash history for X1234,Generated 2026-02-01,All activity,Brokerage\nRun Date,Action,Amount ($),Cash Balance ($)\n01/20/2026,DIVIDEND,4.12,1004.12\n';
    const title = text.split('\n')[0].split(',');
    const below = fileRows(text, title);
    const at = headerLineOf(title, below);
    expect(at).toBe(1);
    const table = fromHeaderLine(title, below, at);
    expect(table).toEqual({ firstLine: ['Run Date', 'Action', 'Amount ($)', 'Cash Balance ($)'], rows: [['01/20/2026', 'DIVIDEND', '4.12', '1004.12']] });
    const f = initialForm(table.firstLine, null, table.rows, false, table.rows);
    expect(f.mapping).toMatchObject({ date: 'Run Date', amount: 'Amount ($)' });
    expect(mapperProblem(f)).toBe('');
    expect(headerLineOptions(title, below).map((o) => o.label)).toEqual([
      '1: Cash history for X1234, Generated 2026-02-01, All activity, Brokerage',
      '2: Run Date, Action, Amount ($), Cash Balance ($)',
      '3: 01/20/2026, DIVIDEND, 4.12, 1004.12',
    ]);
  });

  it.each([
    ['a plain header stays the first line', ['Date', 'Description', 'Amount'], [['2026-01-02', 'SHOP', '-1.00']], null, 0],
    ['no line names a table: the first line', ['When', 'What'], [['x', 'y']], null, 0],
    ['the options last used name the line', ['Title', 'x', 'y'], [['Report', 'z', 'q'], ['Day', 'Payee', 'Sum']], { columnMapping: { date: 'Day', payee: 'Payee', amount: 'Sum' } }, 2],
    ['a file without a header', ['2026-01-02', 'SHOP', '-1.00'], [['Date', 'Description', 'Amount']], { columnMapping: { date: 'Column 1', payee: 'Column 2', firstLineIsData: true } }, 0],
  ])('%s', (_, first, rows, initial, at) => {
    expect(headerLineOf(first, rows, initial)).toBe(at);
  });
});

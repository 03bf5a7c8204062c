// Calendar dates as "YYYY-MM-DD" text. They are read from their parts, never
// by the Date parser (which reads them as UTC midnight and so names the day
// before west of Greenwich); "today" defaults are UTC calendar dates.

export interface DateParts {
  y: number;
  m: number;
  d: number;
}

const dateText = /^(\d{4})-(\d{2})-(\d{2})/;

export function dateParts(text: string): DateParts | null {
  const m = dateText.exec(text);
  return m ? { y: Number(m[1]), m: Number(m[2]), d: Number(m[3]) } : null;
}

/** Local midnight of the calendar date, for formatting only. */
export function localDate(text: string): Date | null {
  const p = dateParts(text);
  return p ? new Date(p.y, p.m - 1, p.d) : null;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

function utcText(d: Date): string {
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

export function utcToday(now: Date = new Date()): string {
  return utcText(now);
}

/** The UTC calendar date `months` months before now. */
export function utcMonthsBefore(months: number, now: Date = new Date()): string {
  const d = new Date(now.getTime());
  d.setUTCMonth(d.getUTCMonth() - months);
  return utcText(d);
}

/** Whole days from 1970-01-01 to the calendar date. */
export function dayNumber(p: DateParts): number {
  return Math.floor(Date.UTC(p.y, p.m - 1, p.d) / 86_400_000);
}

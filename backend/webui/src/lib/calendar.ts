// Calendar dates as "YYYY-MM-DD" text. They are read from their parts, never
// by the Date parser (which reads them as UTC midnight and so names the day
// before west of Greenwich). "Today" is the household's own date: the
// calendar date of the browser's clock where it stands, never UTC's.

export interface DateParts {
  y: number;
  m: number;
  d: number;
}

const datePattern = /^(\d{4})-(\d{2})-(\d{2})/;

export function dateParts(text: string): DateParts | null {
  const m = datePattern.exec(text);
  return m ? { y: Number(m[1]), m: Number(m[2]), d: Number(m[3]) } : null;
}

/** Local midnight of the calendar date, for formatting only. */
export function localDate(text: string): Date | null {
  const p = dateParts(text);
  return p ? new Date(p.y, p.m - 1, p.d) : null;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

/** The local calendar date of `d`, "YYYY-MM-DD". */
export function dateText(d: Date): string {
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Today's date where the browser stands, "YYYY-MM-DD". */
export function today(now: Date = new Date()): string {
  return dateText(now);
}

/** The local calendar date `months` months before today. */
export function monthsBefore(months: number, now: Date = new Date()): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  d.setMonth(d.getMonth() - months);
  return dateText(d);
}

/** Whole days from 1970-01-01 to the calendar date. */
export function dayNumber(p: DateParts): number {
  return Math.floor(Date.UTC(p.y, p.m - 1, p.d) / 86_400_000);
}

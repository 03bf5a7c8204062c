// Calendar dates ("YYYY-MM-DD", maybe with a time after) as the user chose to see them.
import { useSettings, type DateFormat } from '../stores/settings.svelte';

const leadingDate = /^(\d{4})-(\d{2})-(\d{2})/;

/** The date arranged by the chosen format, always with slashes; text it cannot read is returned as it is. */
export function formatDate(value: string | null | undefined, format: DateFormat | string = useSettings().dateFormat): string {
  if (!value) return '';
  const m = leadingDate.exec(value);
  if (!m) return value;
  const [, y, mo, d] = m;
  if (format === 'MM/DD/YYYY') return `${mo}/${d}/${y}`;
  if (format === 'DD/MM/YYYY') return `${d}/${mo}/${y}`;
  return `${y}/${mo}/${d}`;
}

// The marks of how a transaction was recorded, in a fixed order.

export const sourceLabels: readonly { key: string; label: string }[] = [
  { key: 'manual', label: 'hand entry' },
  { key: 'csv', label: 'CSV import' },
  { key: 'ofx', label: 'OFX/QFX import' },
  { key: 'pdf', label: 'statement (PDF) import' },
  { key: 'simplefin', label: 'SimpleFIN sync' },
  { key: 'receipt', label: 'receipt (phone app)' },
];

export function sourceMarks(sources: readonly string[] | null | undefined): { key: string; label: string }[] {
  const have = new Set(sources ?? []);
  return sourceLabels.filter((s) => have.has(s.key));
}

export function sourceTitle(marks: readonly { label: string }[]): string {
  if (marks.length === 0) return 'Origin not recorded (written before this version)';
  if (marks.length === 1) return 'Recorded by ' + marks[0].label;
  return 'Recorded or confirmed by ' + marks.map((m) => m.label).join(', ');
}

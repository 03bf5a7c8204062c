// What a file dropped on the window is, by its name.
export type DropKind = 'json' | 'pdf' | 'csv' | 'ofx' | 'unknown';

export function dropTarget(name: string): DropKind {
  const n = name.toLowerCase();
  if (n.endsWith('.json')) return 'json';
  if (n.endsWith('.pdf')) return 'pdf';
  if (n.endsWith('.csv')) return 'csv';
  if (n.endsWith('.ofx') || n.endsWith('.qfx')) return 'ofx';
  return 'unknown';
}

export function notImportable(name: string): string {
  return name + ' is not a file this can import. Drop a bank export, a statement PDF or a spreadsheet.';
}

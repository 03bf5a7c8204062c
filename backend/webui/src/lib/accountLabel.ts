/** An account as lists show it: its name, and its institution when it has one. */
export function accountLabel(name: string, institution?: string | null): string {
  return institution ? name + ' - ' + institution : name;
}

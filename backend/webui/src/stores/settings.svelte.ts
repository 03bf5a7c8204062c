// This browser's display preferences: read once from local storage, written
// back on every change, and applied to the document's root element, where the
// style sheet keys its colours on them.

export type SidebarLayout = 'side-by-side' | 'stacked';
export type Theme = 'light' | 'dark' | 'system';
export type DateFormat = 'MM/DD/YYYY' | 'DD/MM/YYYY' | 'YYYY/MM/DD';
export type ExpenseColor = 'orange' | 'red';
export type IncomeColor = 'blue' | 'green';

/** What the store needs of local storage and of the document's root element. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}
export interface AttributeTarget {
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
}

function oneOf<T extends string>(allowed: readonly T[], fallback: T) {
  return (raw: string | null): T => (allowed.includes(raw as T) ? (raw as T) : fallback);
}

function numberIn(min: number, max: number, fallback: number) {
  return (raw: string | null): number => {
    const n = Number(raw ?? '');
    return Number.isFinite(n) && n >= min && n <= max && raw !== null && raw.trim() !== '' ? n : fallback;
  };
}

const flag = (raw: string | null) => raw === 'true';

export class SettingsStore {
  #sidebarLayout = $state<SidebarLayout>('stacked');
  #sidebarWidthPx = $state(220);
  #sidebarCollapsed = $state(false);
  #sidebarAccountsSharePercent = $state(50);
  #contentMinWidthPx = $state(600);
  #showArchivedAccounts = $state(false);
  #showArchivedEnvelopes = $state(false);
  #theme = $state<Theme>('system');
  #dateFormat = $state<DateFormat>('YYYY/MM/DD');
  #expenseColor = $state<ExpenseColor>('red');
  #incomeColor = $state<IncomeColor>('green');
  #groupAccountsByInstitution = $state(false);
  #groupEnvelopesByStack = $state(true);

  constructor(
    private readonly storage: KeyValueStorage,
    private readonly root: AttributeTarget,
  ) {
    const get = (key: string) => storage.getItem(key);
    this.#sidebarLayout = oneOf<SidebarLayout>(['side-by-side', 'stacked'], 'stacked')(get('zorv.sidebarLayout'));
    this.#sidebarWidthPx = numberIn(180, 640, 220)(get('zorv.sidebarWidthPx'));
    this.#sidebarCollapsed = flag(get('zorv.sidebarCollapsed'));
    this.#sidebarAccountsSharePercent = numberIn(20, 80, 50)(get('zorv.sidebarAccountsSharePercent'));
    this.#contentMinWidthPx = numberIn(320, Infinity, 600)(get('zorv.contentMinWidthPx'));
    this.#showArchivedAccounts = flag(get('zorv.showArchivedAccounts'));
    this.#showArchivedEnvelopes = flag(get('zorv.showArchivedEnvelopes'));
    this.#theme = oneOf<Theme>(['light', 'dark', 'system'], 'system')(get('zorv.theme'));
    this.#dateFormat = oneOf<DateFormat>(['MM/DD/YYYY', 'DD/MM/YYYY', 'YYYY/MM/DD'], 'YYYY/MM/DD')(get('zorv.dateFormat'));
    this.#expenseColor = oneOf<ExpenseColor>(['orange', 'red'], 'red')(get('zorv.expenseColor'));
    this.#incomeColor = oneOf<IncomeColor>(['blue', 'green'], 'green')(get('zorv.incomeColor'));
    this.#groupAccountsByInstitution = flag(get('zorv.groupAccountsByInstitution'));
    // Older installations kept this under "box"; that key is only ever read.
    const byStack = get('zorv.groupEnvelopesByStack') ?? get('zorv.groupEnvelopesByBox');
    this.#groupEnvelopesByStack = byStack === null || byStack === 'true';
    this.applyTheme();
    this.applyColors();
  }

  private write(key: string, value: string | number | boolean): void {
    this.storage.setItem(key, String(value));
  }

  private applyTheme(): void {
    if (this.#theme === 'system') this.root.removeAttribute('data-theme');
    else this.root.setAttribute('data-theme', this.#theme);
  }

  private applyColors(): void {
    if (this.#expenseColor === 'orange') this.root.setAttribute('data-expense-color', 'orange');
    else this.root.removeAttribute('data-expense-color');
    if (this.#incomeColor === 'blue') this.root.setAttribute('data-income-color', 'blue');
    else this.root.removeAttribute('data-income-color');
  }

  get sidebarLayout() {
    return this.#sidebarLayout;
  }
  set sidebarLayout(v: SidebarLayout) {
    this.#sidebarLayout = v;
    this.write('zorv.sidebarLayout', v);
  }
  get sidebarWidthPx() {
    return this.#sidebarWidthPx;
  }
  set sidebarWidthPx(v: number) {
    this.#sidebarWidthPx = v;
    this.write('zorv.sidebarWidthPx', v);
  }
  get sidebarCollapsed() {
    return this.#sidebarCollapsed;
  }
  set sidebarCollapsed(v: boolean) {
    this.#sidebarCollapsed = v;
    this.write('zorv.sidebarCollapsed', v);
  }
  get sidebarAccountsSharePercent() {
    return this.#sidebarAccountsSharePercent;
  }
  set sidebarAccountsSharePercent(v: number) {
    this.#sidebarAccountsSharePercent = v;
    this.write('zorv.sidebarAccountsSharePercent', v);
  }
  get contentMinWidthPx() {
    return this.#contentMinWidthPx;
  }
  set contentMinWidthPx(v: number) {
    this.#contentMinWidthPx = v;
    this.write('zorv.contentMinWidthPx', v);
  }
  get showArchivedAccounts() {
    return this.#showArchivedAccounts;
  }
  set showArchivedAccounts(v: boolean) {
    this.#showArchivedAccounts = v;
    this.write('zorv.showArchivedAccounts', v);
  }
  get showArchivedEnvelopes() {
    return this.#showArchivedEnvelopes;
  }
  set showArchivedEnvelopes(v: boolean) {
    this.#showArchivedEnvelopes = v;
    this.write('zorv.showArchivedEnvelopes', v);
  }
  get theme() {
    return this.#theme;
  }
  set theme(v: Theme) {
    this.#theme = v;
    this.write('zorv.theme', v);
    this.applyTheme();
  }
  get dateFormat() {
    return this.#dateFormat;
  }
  set dateFormat(v: DateFormat) {
    this.#dateFormat = v;
    this.write('zorv.dateFormat', v);
  }
  get expenseColor() {
    return this.#expenseColor;
  }
  set expenseColor(v: ExpenseColor) {
    this.#expenseColor = v;
    this.write('zorv.expenseColor', v);
    this.applyColors();
  }
  get incomeColor() {
    return this.#incomeColor;
  }
  set incomeColor(v: IncomeColor) {
    this.#incomeColor = v;
    this.write('zorv.incomeColor', v);
    this.applyColors();
  }
  get groupAccountsByInstitution() {
    return this.#groupAccountsByInstitution;
  }
  set groupAccountsByInstitution(v: boolean) {
    this.#groupAccountsByInstitution = v;
    this.write('zorv.groupAccountsByInstitution', v);
  }
  get groupEnvelopesByStack() {
    return this.#groupEnvelopesByStack;
  }
  set groupEnvelopesByStack(v: boolean) {
    this.#groupEnvelopesByStack = v;
    this.write('zorv.groupEnvelopesByStack', v);
  }
}

let instance: SettingsStore | undefined;

/** The page's settings store, created (and applied to the document) on first use. */
export function useSettings(): SettingsStore {
  return (instance ??= new SettingsStore(window.localStorage, document.documentElement));
}

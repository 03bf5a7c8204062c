// The guided tour: its thirteen steps, where it is, and whether this browser
// has seen it (kept in local storage only; nothing goes to the server).
export interface TourStep {
  id: string;
  title: string;
  body: string;
  /** The element to highlight; none shows the card centred. */
  target?: string;
  /** The route, by name, the step is shown on. */
  route?: string;
  placement?: 'bottom' | 'right' | 'top' | 'left';
  /** The element is in the sidebar, which a narrow window keeps closed over the page until asked for. */
  inSidebar?: boolean;
}

const at = (name: string) => `[data-tour="${name}"]`;

export const tourSteps: readonly TourStep[] = [
  {
    id: 'welcome',
    title: 'Welcome to Zorvane',
    body: 'This short tour points out where everything lives. It takes about a minute, and you can restart it any time from Help.',
    route: 'dashboard',
  },
  {
    id: 'nav',
    title: 'The four main pages',
    body: 'Transactions is your day-to-day view. Reconciliation checks an account against a statement. Reports shows where the money went. Budget plans where it should go.',
    target: at('nav'),
    route: 'dashboard',
    placement: 'bottom',
  },
  {
    id: 'accounts',
    title: 'Accounts hold real money',
    body: 'Every bank account, card and loan is listed here with its balance. Click one to open its register. The + button adds an account. A right-click (or long-press on a touch screen) on an account offers its settings, an icon, a search for unmarked transfers and archiving; a right-click or long-press on the Accounts heading offers Import a File….',
    target: at('accounts'),
    placement: 'right',
    inSidebar: true,
  },
  {
    id: 'envelopes',
    title: 'Envelopes decide what money is for',
    body: 'Every dollar in your accounts belongs to an envelope. Click an envelope to see its transactions, drag a transaction onto one to assign it, and right-click (or long-press on a touch screen) to stuff it from Income, edit it or archive it.',
    target: at('envelopes'),
    placement: 'right',
    inSidebar: true,
  },
  {
    id: 'stuff',
    title: 'Stuff envelopes from budget',
    body: 'This button funds every expense envelope with its budgeted amount in one go, after showing you exactly what it will move.',
    target: at('stuff'),
    placement: 'right',
    inSidebar: true,
  },
  {
    id: 'summary',
    title: 'Two numbers to watch',
    body: '"Total across accounts" is what your accounts hold. "Ready to budget" is that total less any amounts a restored backup set straight into envelopes, so filling envelopes does not bring it down to zero. The Income envelope in the sidebar shows what is still waiting to be moved into envelopes.',
    target: at('summary'),
    route: 'dashboard',
    placement: 'bottom',
  },
  {
    id: 'import',
    title: 'Getting transactions in',
    body: 'Right-click (or long-press on a touch screen) the Accounts heading and choose Import a File…, or use Import File at the top of an account\'s register, to bring in a CSV, QFX/OFX or PDF statement. Imports only ever add transactions you approve; likely duplicates are excluded by default. You can also drop a statement file anywhere on the window.',
    target: at('accounts'),
    placement: 'right',
    inSidebar: true,
  },
  {
    id: 'budget',
    title: 'Budget',
    body: 'Set an expected amount per envelope for income and expenses. The Stuff button in the sidebar uses these amounts, and the Budget page shows how each envelope is tracking against its plan.',
    target: 'main',
    route: 'budget',
    placement: 'left',
  },
  {
    id: 'reports',
    title: 'Reports',
    body: 'Spending by envelope, trends over time and net worth. Switch the tabs at the top of the page and pick a period.',
    target: 'main',
    route: 'reports',
    placement: 'left',
  },
  {
    id: 'reconciliation',
    title: 'Reconciliation',
    body: 'When a statement arrives, reconcile the account: tick off the transactions it lists, and the app confirms the balances agree before locking those transactions.',
    target: at('nav-reconciliation'),
    route: 'dashboard',
    placement: 'bottom',
  },
  {
    id: 'books',
    title: 'Books and backups',
    body: 'A book is one complete set of accounts and envelopes. Switch books here. The ⋯ button beside it (or a right-click or long-press on the book name) creates, imports, renames, exports and deletes books — export is how you make a backup file.',
    target: at('books'),
    placement: 'bottom',
  },
  {
    id: 'help',
    title: 'Help is one click away',
    body: 'The Help page describes every screen and every right-click (or long-press) menu, and has a button to run this tour again. Settings holds display options and your import profiles.',
    target: at('help'),
    placement: 'bottom',
  },
  {
    id: 'done',
    title: "That's the tour",
    body: 'Start by adding an account, then import a statement or add a few transactions by hand. The envelopes will take it from there.',
  },
];

export const tourSeenKey = 'zorv.tourSeen';

function readSeen(): boolean {
  try {
    return globalThis.localStorage?.getItem(tourSeenKey) === 'true';
  } catch {
    return false;
  }
}

export class TourStore {
  active = $state(false);
  stepIndex = $state(0);
  direction = $state<1 | -1>(1);
  seen = $state(readSeen());
  readonly steps = tourSteps;

  get step(): TourStep | null {
    return this.active ? (this.steps[this.stepIndex] ?? null) : null;
  }
  get isFirst(): boolean {
    return this.stepIndex === 0;
  }
  get isLast(): boolean {
    return this.stepIndex === this.steps.length - 1;
  }

  start(): void {
    this.stepIndex = 0;
    this.direction = 1;
    this.active = true;
  }

  stop(): void {
    this.active = false;
    this.seen = true;
    try {
      globalThis.localStorage?.setItem(tourSeenKey, 'true');
    } catch {
      // Storage refused: the tour is seen for this page only.
    }
  }

  next(): void {
    this.direction = 1;
    if (this.isLast) this.stop();
    else this.stepIndex++;
  }

  back(): void {
    this.direction = -1;
    if (!this.isFirst) this.stepIndex--;
  }

  /** Passes over a step whose element is not on the page, in the direction of travel. */
  skipMissing(): void {
    if (this.direction === 1 || this.isFirst) this.next();
    else this.back();
  }

  maybeAutoStart(): void {
    if (!this.seen && !this.active) this.start();
  }
}

let instance: TourStore | undefined;

export function useTour(): TourStore {
  return (instance ??= new TourStore());
}

// A small client-side router: the browser's history with base "/", named
// routes with nested children, redirects that keep query and fragment, views
// loaded on first use, and one asynchronous guard before every navigation.

import { writable, type Readable } from 'svelte/store';

export type ViewLoader = () => Promise<{ default: unknown }>;

export interface RouteRecord {
  path: string;
  name?: string;
  component?: ViewLoader;
  redirect?: string;
  meta?: Record<string, unknown>;
  props?: boolean;
  children?: RouteRecord[];
}

export interface RouteLocation {
  name: string | undefined;
  path: string;
  params: Record<string, string>;
  query: Record<string, string>;
  hash: string;
  fullPath: string;
  /** The records from the outermost layout to the matched route. */
  matched: RouteRecord[];
  /** Meta of the matched record and its parents, the inner one winning. */
  meta: Record<string, unknown>;
}

export type RouteTarget = string | { name: string; params?: Record<string, string>; query?: Record<string, string>; hash?: string };

/** What a guard answers: true to go on, or a new target. */
export type GuardResult = true | RouteTarget;
export type Guard = (to: RouteLocation, from: RouteLocation | undefined) => Promise<GuardResult> | GuardResult;

export interface HistoryLike {
  location(): string;
  push(url: string): void;
  replace(url: string): void;
  listen(fn: () => void): void;
}

export function browserHistory(): HistoryLike {
  return {
    location: () => window.location.pathname + window.location.search + window.location.hash,
    push: (url) => window.history.pushState(null, '', url),
    replace: (url) => window.history.replaceState(null, '', url),
    listen: (fn) => window.addEventListener('popstate', fn),
  };
}

export function memoryHistory(start = '/'): HistoryLike & { entries: string[] } {
  const entries = [start];
  let listener: (() => void) | undefined;
  return {
    entries,
    location: () => entries[entries.length - 1],
    push: (url) => void entries.push(url),
    replace: (url) => {
      entries[entries.length - 1] = url;
    },
    listen: (fn) => {
      listener = fn;
      void listener;
    },
  };
}

interface Compiled {
  segments: string[];
  chain: RouteRecord[];
}

/** A path segment decoded; a malformed escape (a typed address) stays as it is. */
function decodeSegment(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

function splitPath(path: string): string[] {
  return path.split('/').filter((s) => s !== '');
}

function compile(records: RouteRecord[], parentSegments: string[], parentChain: RouteRecord[], out: Compiled[]): void {
  for (const r of records) {
    const segments = r.path.startsWith('/') ? splitPath(r.path) : [...parentSegments, ...splitPath(r.path)];
    const chain = [...parentChain, r];
    if (r.children?.length) compile(r.children, segments, chain, out);
    // A parent with an empty-path child is reached through that child.
    if (!r.children?.some((c) => c.path === '')) out.push({ segments, chain });
  }
}

/** Ranks a pattern: a fixed segment wins over a parameter at the same place. */
function score(segments: string[]): number[] {
  return segments.map((s) => (s.startsWith(':') ? 1 : 2));
}

function compareScores(a: number[], b: number[]): number {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const d = (b[i] ?? 0) - (a[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

export function parseQuery(search: string): Record<string, string> {
  const q: Record<string, string> = {};
  new URLSearchParams(search).forEach((v, k) => {
    q[k] = v;
  });
  return q;
}

function buildQuery(query: Record<string, string> | undefined): string {
  const entries = Object.entries(query ?? {});
  if (!entries.length) return '';
  return '?' + new URLSearchParams(entries).toString();
}

/** What follows a navigation whose views could not be loaded: `retry` runs it again (true once it went through). */
export type ViewLoadFailed = (fullPath: string, err: unknown, retry: () => Promise<boolean>) => void;

export class Router {
  private readonly compiled: Compiled[];
  private readonly byName = new Map<string, Compiled>();
  private readonly guards: Guard[] = [];
  private readonly store = writable<RouteLocation | undefined>(undefined);
  private currentRoute: RouteLocation | undefined;
  private navigations = 0;
  /** The view components of the current route, outermost first. */
  private readonly viewsStore = writable<unknown[]>([]);
  /** Told of a navigation whose views could not be loaded: its address, the failure, and how to try it again. */
  private viewLoadFailed: ViewLoadFailed | undefined;

  constructor(
    routes: RouteRecord[],
    private readonly history: HistoryLike,
  ) {
    const compiled: Compiled[] = [];
    compile(routes, [], [], compiled);
    compiled.sort((a, b) => compareScores(score(a.segments), score(b.segments)));
    this.compiled = compiled;
    for (const c of compiled) {
      const name = c.chain[c.chain.length - 1].name;
      if (name) this.byName.set(name, c);
    }
    history.listen(() => void this.navigate(this.history.location(), 'pop'));
  }

  get current(): Readable<RouteLocation | undefined> {
    return { subscribe: this.store.subscribe };
  }

  get views(): Readable<unknown[]> {
    return { subscribe: this.viewsStore.subscribe };
  }

  get currentLocation(): RouteLocation | undefined {
    return this.currentRoute;
  }

  /** How many navigations have completed since the page was loaded. */
  get completedNavigations(): number {
    return this.navigations;
  }

  /** Sets what follows a navigation refused because one of its views could not be loaded. */
  onViewLoadFailed(fn: ViewLoadFailed): void {
    this.viewLoadFailed = fn;
  }

  beforeEach(guard: Guard): void {
    this.guards.push(guard);
  }

  /** Resolves a path or a named target to a location (no guard, no loading). */
  resolve(target: RouteTarget): RouteLocation {
    const url = typeof target === 'string' ? target : this.pathFor(target);
    const u = new URL(url, 'http://x');
    const path = u.pathname;
    const parts = splitPath(path).map(decodeSegment);
    for (const c of this.compiled) {
      if (c.segments.length !== parts.length) continue;
      const params: Record<string, string> = {};
      let ok = true;
      for (let i = 0; i < parts.length && ok; i++) {
        const seg = c.segments[i];
        if (seg.startsWith(':')) params[seg.slice(1)] = parts[i];
        else ok = seg === parts[i];
      }
      if (!ok) continue;
      const meta: Record<string, unknown> = {};
      for (const r of c.chain) Object.assign(meta, r.meta ?? {});
      return {
        name: c.chain[c.chain.length - 1].name,
        path,
        params,
        query: parseQuery(u.search),
        hash: u.hash,
        fullPath: path + u.search + u.hash,
        matched: c.chain,
        meta,
      };
    }
    return { name: undefined, path, params: {}, query: parseQuery(u.search), hash: u.hash, fullPath: path + u.search + u.hash, matched: [], meta: {} };
  }

  pathFor(target: Exclude<RouteTarget, string>): string {
    const c = this.byName.get(target.name);
    if (!c) throw new Error(`no route named "${target.name}"`);
    const path =
      '/' +
      c.segments
        .map((s) => {
          if (!s.startsWith(':')) return s;
          const v = target.params?.[s.slice(1)];
          if (v === undefined) throw new Error(`route "${target.name}" needs "${s.slice(1)}"`);
          return encodeURIComponent(v);
        })
        .join('/');
    return path + buildQuery(target.query) + (target.hash ?? '');
  }

  push(target: RouteTarget): Promise<boolean> {
    return this.navigate(target, 'push');
  }

  replace(target: RouteTarget): Promise<boolean> {
    return this.navigate(target, 'replace');
  }

  /** Runs the first navigation to the window's address. */
  start(): Promise<boolean> {
    return this.navigate(this.history.location(), 'replace');
  }

  /**
   * Navigates: follows redirects, asks the guards (a redirect answer is itself
   * a navigation that passes them again), loads the views, then commits.
   * Resolves false when the navigation was refused; rejects never.
   */
  private async navigate(target: RouteTarget, mode: 'push' | 'replace' | 'pop'): Promise<boolean> {
    let to = this.resolve(target);
    try {
      for (let hops = 0; ; hops++) {
        if (hops > 20) throw new Error('too many redirects while navigating to ' + to.fullPath);
        const last = to.matched[to.matched.length - 1];
        if (last?.redirect) {
          to = this.resolve(last.redirect + new URL(to.fullPath, 'http://x').search + to.hash);
          continue;
        }
        let redirected: RouteTarget | undefined;
        for (const g of this.guards) {
          const answer = await g(to, this.currentRoute);
          if (answer !== true) {
            redirected = answer;
            break;
          }
        }
        if (redirected === undefined) break;
        to = this.resolve(redirected);
      }
      const target = to;
      let told = false;
      const views = await Promise.all(
        to.matched.map(async (r) => {
          if (!r.component) return undefined;
          try {
            return (await r.component()).default;
          } catch (err) {
            // Once a navigation, however many of its views failed.
            if (!told) {
              told = true;
              this.viewLoadFailed?.(target.fullPath, err, () => this.navigate(target.fullPath, mode));
            }
            throw err;
          }
        }),
      );
      if (mode === 'push' && to.fullPath !== this.currentRoute?.fullPath) this.history.push(to.fullPath);
      else if (to.fullPath !== this.history.location()) this.history.replace(to.fullPath);
      this.currentRoute = to;
      this.navigations++;
      this.viewsStore.set(views);
      this.store.set(to);
      return true;
    } catch (err) {
      console.error('navigation refused:', err);
      return false;
    }
  }
}

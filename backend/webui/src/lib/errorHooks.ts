// Where uncaught failures go: one ring entry "unhandled_error" each, and the
// browser crash reporter's hook while that reporter is switched on.
import { recordError } from './api';

type CrashHook = (value: unknown) => void;
let crashHook: CrashHook | undefined;

/** The crash reporter registers here while it is switched on, and passes undefined to stop. */
export function setCrashReporterHook(hook: CrashHook | undefined): void {
  crashHook = hook;
}

function typeName(value: unknown): string {
  if (value === null) return 'null';
  if (typeof value === 'object') return (value as object).constructor?.name ?? 'Object';
  return typeof value;
}

export function reportUnhandled(value: unknown): void {
  const message = value instanceof Error ? `${value.name}: ${value.message}` : `${typeName(value)}: ${String(value)}`;
  recordError(message, undefined, undefined, 'unhandled_error');
  try {
    crashHook?.(value);
  } catch {
    // The reporter's own failure must not become another uncaught error.
  }
}

/** The window's "error" and "unhandledrejection" events feed reportUnhandled. */
export function installGlobalErrorHooks(target: Window): void {
  target.addEventListener('error', (ev) => reportUnhandled(ev.error ?? ev.message));
  target.addEventListener('unhandledrejection', (ev) => reportUnhandled(ev.reason));
}

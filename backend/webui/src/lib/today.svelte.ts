// The local calendar day as page state: it moves at local midnight on a page
// left open (and when a page that slept past midnight is shown again), so a
// form that opened with "today" can follow it.
import { today } from './calendar';

let day = $state(today());
let watching = false;

function check() {
  const now = today();
  if (now !== day) day = now;
}

function armMidnight() {
  const now = new Date();
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  // A moment past midnight, so the clock reads the new day when it fires.
  setTimeout(() => {
    check();
    armMidnight();
  }, next.getTime() - now.getTime() + 250);
}

/** Today's local date, "YYYY-MM-DD"; read inside an effect or derived, it follows the clock past midnight. */
export function currentDay(): string {
  if (!watching && typeof window !== 'undefined') {
    watching = true;
    queueMicrotask(check);
    armMidnight();
    document.addEventListener('visibilitychange', check);
    window.addEventListener('focus', check);
  }
  return day;
}

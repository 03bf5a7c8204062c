// In-page links: a plain click moves within the page through the router,
// while the browser's own link commands (a new tab, a copied address) keep
// the real address.
import type { Router } from './router';

export function followLink(e: MouseEvent, router: Router, href: string): void {
  if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  void router.push(href);
}

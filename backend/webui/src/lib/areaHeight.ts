// The height left for a page's scrolling area: from the bottom of its sticky
// header to the bottom of the main area (less its bottom inner spacing), at
// least 200 pixels.
export function areaHeight(header: HTMLElement | undefined): number {
  if (!header) return 200;
  const main = header.closest('main');
  if (!main) return 200;
  const box = main.getBoundingClientRect();
  const pad = parseFloat(getComputedStyle(main).paddingBottom) || 0;
  return Math.max(200, Math.floor(box.bottom - pad - header.getBoundingClientRect().bottom));
}

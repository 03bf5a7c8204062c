// The height of a header block, kept current while it is mounted, so that a
// register can place its sticky table head just below it.

export function useStickyHeader() {
  let height = $state(0);
  return {
    get stickyHeaderHeight() {
      return height;
    },
    /** Attach with `use:header.stickyHeaderRef`. */
    stickyHeaderRef(node: HTMLElement) {
      const observer = new ResizeObserver(() => {
        height = node.getBoundingClientRect().height;
      });
      observer.observe(node);
      height = node.getBoundingClientRect().height;
      return {
        destroy() {
          observer.disconnect();
        },
      };
    },
  };
}

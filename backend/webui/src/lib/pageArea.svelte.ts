// The scrolling area under a page's header: its height, measured on mount,
// whenever the header changes size and after each change `watch` reads.
// Bind the header to `header` and call `measure` on window resizes.
import { onMount, tick } from 'svelte';
import { areaHeight } from './areaHeight';

export function usePageArea(watch: () => unknown) {
  let header = $state<HTMLElement | undefined>(undefined);
  let height = $state(200);
  const measure = () => (height = areaHeight(header));
  onMount(() => {
    measure();
    const observer = new ResizeObserver(measure);
    if (header) observer.observe(header);
    return () => observer.disconnect();
  });
  $effect(() => {
    void watch();
    void tick().then(measure);
  });
  return {
    get header() {
      return header;
    },
    set header(el: HTMLElement | undefined) {
      header = el;
    },
    get height() {
      return height;
    },
    measure,
  };
}

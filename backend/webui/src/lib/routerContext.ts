import { getContext } from 'svelte';
import type { Router } from './router';

/** The application's router, from the context the application was mounted with. */
export function useRouter(): Router {
  return getContext<Router>('router');
}

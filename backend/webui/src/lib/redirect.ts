// Where to go after signing in: the `redirect` query when it is a path of this
// very site, else the start page.

/**
 * A path that begins with one "/" can still leave the site: browsers read
 * "/\evil.example" (and "/" with a tab before another "/") as "//evil.example".
 * So the text is resolved against this origin and kept only when it stays here.
 */
export function signInTarget(redirect: unknown, origin: string): string {
  if (typeof redirect !== 'string' || !redirect.startsWith('/') || redirect.startsWith('//')) return '/';
  let url: URL;
  try {
    url = new URL(redirect, origin);
  } catch {
    return '/';
  }
  if (url.origin !== new URL(origin).origin) return '/';
  return url.pathname + url.search + url.hash;
}

# Sourced by the scripts that make things from fixed inputs (npm packages, the
# web interface's build, the type check's state): a copy of what they made is
# kept in the user's cache under a key of those inputs, and another clone or
# build tree copies it instead of making it again. Copies unused for a month
# are dropped.

zorv_cache_root() { echo "${XDG_CACHE_HOME:-$HOME/.cache}/zorvane/$1"; }

# cache_restore <kind> <key> <path>: puts the copy of <path> kept under <key>
# in its place; fails when none is kept.
cache_restore() {
  local cached
  cached="$(zorv_cache_root "$1")/$2"
  [ -e "$cached/copy" ] || return 1
  rm -rf "$3"
  mkdir -p "$(dirname "$3")"
  cp -a "$cached/copy" "$3"
  touch "$cached"
}

# cache_store <kind> <key> <path> [replace]: keeps a copy of <path> under
# <key>. A copy kept before under that key stays, unless "replace" is given
# (for state that a tool itself checks against its inputs).
cache_store() {
  local root tmp
  root="$(zorv_cache_root "$1")"
  mkdir -p "$root"
  find "$root" -mindepth 1 -maxdepth 1 -mtime +30 -exec rm -rf {} + 2>/dev/null || true
  tmp="$(mktemp -d "$root/.new.XXXXXX")"
  [ "${4:-}" != replace ] || rm -rf "${root:?}/$2"
  # Another run may have stored the same key meanwhile: then this copy goes.
  if ! { cp -a "$3" "$tmp/copy" && mv -T "$tmp" "$root/$2"; } 2>/dev/null; then
    rm -rf "$tmp"
  fi
}

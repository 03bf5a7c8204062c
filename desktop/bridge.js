// The shell's global object, injected into the top frame of every page of
// the shell's windows. Each member sends one call to the shell through the
// channel script (channel.js), which runs in a script world of its own:
// frames and pages' own scripts never see the shell's message handler. The
// shell decides from the window and the page it knows whether a call is
// admitted; a refused call rejects with the shell's message.
(() => {
  if (window.top !== window || window.__ZORVANE_SHELL__) return;
  const pending = new Map();
  let next = 0;
  document.addEventListener('zorvane-shell-reply', (e) => {
    const answer = JSON.parse(e.detail);
    const p = pending.get(answer.id);
    if (!p) return;
    pending.delete(answer.id);
    if (answer.ok) p.resolve(answer.value); else p.reject(new Error(answer.error));
  });
  const call = (op, args) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('zorvane-shell-call', { detail: JSON.stringify({ id, op, args: args || {} }) }));
  });
  const windowHandle = (label) => ({
    label,
    unminimize: () => call('window.unminimize', { label }),
    setFocus: () => call('window.setFocus', { label }),
  });
  const updateHandle = (u) => ({
    currentVersion: u.currentVersion,
    version: u.version,
    date: u.date,
    notes: u.notes,
    manifest: u.manifest,
    download: () => call('updater.download', { id: u.id }),
    install: () => call('updater.install', { id: u.id }),
    downloadAndInstall: () => call('updater.downloadAndInstall', { id: u.id }),
  });
  const shell = {
    updater: { check: async () => { const u = await call('updater.check'); return u ? updateHandle(u) : null; } },
    process: { relaunch: () => call('process.relaunch') },
    opener: { openUrl: (url) => call('opener.openUrl', { url: String(url) }) },
    runner: { execute: (program, args) => call('runner.execute', { program: String(program), args: args || [] }) },
    windows: {
      getByLabel: async (label) => ((await call('windows.getByLabel', { label: String(label) })) ? windowHandle(String(label)) : null),
      create: async (label, options) => { await call('windows.create', { label: String(label), options: options || {} }); return windowHandle(String(label)); },
    },
  };
  Object.defineProperty(window, '__ZORVANE_SHELL__', { value: Object.freeze(shell), enumerable: false });
})();

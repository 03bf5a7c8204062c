// The shell's global object, injected into the top frame of every page of
// the shell's windows. Each member sends one message to the shell, which
// decides from the window and the page it knows whether the call is
// admitted; a refused call rejects with the shell's message.
(() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorvaneShell;
  if (!channel) return;
  const call = async (op, args) => {
    const answer = JSON.parse(await channel.postMessage(JSON.stringify({ op, args: args || {} })));
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  };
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

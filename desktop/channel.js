// The channel between the page's global object (bridge.js) and the shell:
// runs in the shell's own script world of the top frame only, where the
// message handler is; it passes each call on and hands the answer back.
(() => {
  const handler = window.webkit.messageHandlers.zorvaneShell;
  document.addEventListener('zorvane-shell-call', async (e) => {
    let call;
    try {
      call = JSON.parse(e.detail);
    } catch {
      return;
    }
    let answer;
    try {
      answer = JSON.parse(await handler.postMessage(JSON.stringify({ op: String(call.op), args: call.args })));
    } catch (err) {
      answer = { ok: false, error: String(err && err.message || err) };
    }
    answer.id = call.id;
    document.dispatchEvent(new CustomEvent('zorvane-shell-reply', { detail: JSON.stringify(answer) }));
  });
})();

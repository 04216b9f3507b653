// The page's side of the command bridge: invoke(command, argsOrBytes, {headers}) and listen(event, handler),
// the same in both modes. In the window (the quorvina: scheme) calls go to the scheme and events arrive as
// scripts that the host runs in the page; in a browser (headless mode) calls carry the launch's token and
// events stream from /events.
(() => {
  const inWindow = location.protocol === "quorvina:";
  const params = new URLSearchParams(location.hash.slice(1));
  const token = inWindow ? "" : params.get("token") || sessionStorage.getItem("quorvina-token") || "";
  if (token) sessionStorage.setItem("quorvina-token", token);

  async function invoke(command, argsOrBytes, options = {}) {
    const headers = { ...(options.headers || {}) };
    if (token) headers["x-quorvina-token"] = token;
    let body;
    if (argsOrBytes instanceof ArrayBuffer || ArrayBuffer.isView(argsOrBytes)) {
      headers["content-type"] = "application/octet-stream";
      // The window's scheme is not told a body's length: the host reads the bytes into a buffer of this size.
      if (inWindow) headers["x-body-length"] = String(argsOrBytes.byteLength);
      body = argsOrBytes;
    } else {
      headers["content-type"] = "application/json";
      body = JSON.stringify(argsOrBytes ?? {});
    }
    const res = await fetch("/ipc/" + command, { method: "POST", headers, body });
    if (res.status === 404) throw `command ${command} not found`;
    if (!res.ok) throw await res.text();
    const type = res.headers.get("content-type") || "";
    if (type.startsWith("application/json")) return res.json();
    return res.arrayBuffer();
  }

  const handlers = new Map();
  // Runs the page's handlers of one event; answers how many there were.
  function deliver(event, payload) {
    const set = handlers.get(event);
    if (!set) return 0;
    for (const h of [...set]) {
      try {
        h({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
    return set.size;
  }

  let source = null;
  function listen(event, handler) {
    if (!handlers.has(event)) {
      handlers.set(event, new Set());
      if (!inWindow) {
        if (!source) source = new EventSource("/events?token=" + encodeURIComponent(token));
        source.addEventListener(event, (e) => deliver(event, JSON.parse(e.data)));
      }
    }
    handlers.get(event).add(handler);
    return () => handlers.get(event).delete(handler);
  }

  window.__quorvina = { deliver };
  window.quorvina = { invoke, listen };
})();

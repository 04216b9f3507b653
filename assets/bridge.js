// The page's side of the command bridge: invoke(command, argsOrBytes, {headers}) and listen(event, handler).
(() => {
  const params = new URLSearchParams(location.hash.slice(1));
  const token = params.get("token") || sessionStorage.getItem("quorvina-token") || "";
  if (token) sessionStorage.setItem("quorvina-token", token);

  async function invoke(command, argsOrBytes, options = {}) {
    const headers = { "x-quorvina-token": token, ...(options.headers || {}) };
    let body;
    if (argsOrBytes instanceof ArrayBuffer || ArrayBuffer.isView(argsOrBytes)) {
      headers["content-type"] = "application/octet-stream";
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
  let source = null;
  function listen(event, handler) {
    if (!source) source = new EventSource("/events?token=" + encodeURIComponent(token));
    if (!handlers.has(event)) {
      handlers.set(event, new Set());
      source.addEventListener(event, (e) => {
        const payload = JSON.parse(e.data);
        for (const h of handlers.get(event)) h({ event, payload });
      });
    }
    handlers.get(event).add(handler);
    return () => handlers.get(event).delete(handler);
  }

  window.quorvina = { invoke, listen };
})();

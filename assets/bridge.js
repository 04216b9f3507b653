// The page's side of the command bridge: invoke(command, argsOrBytes, {headers}) and listen(event, handler),
// the same in both modes. In the window (the page on http://quorvina.localhost, or on the quorvina: scheme
// when the host could not serve it there) calls go to the web view's ipc: scheme and events arrive as
// scripts that the host runs in the page; in a browser (headless mode) calls go to the page's own server
// with the launch's token, given in the address's fragment, and events stream from /events.
(() => {
  const inWindow = location.protocol === "quorvina:" || location.host === "quorvina.localhost";
  const params = new URLSearchParams(location.hash.slice(1));
  const token = inWindow ? "" : params.get("token") || sessionStorage.getItem("quorvina-token") || "";
  if (token) sessionStorage.setItem("quorvina-token", token);

  // In the window, a byte body larger than one part goes as parts of PART bytes, PARTS_AHEAD of them on the
  // way at once, each with x-body-part "<id> <offset>": the web view then copies a few MiB at a time
  // instead of stopping the window for the whole body, and its copies overlap. The host answers each part
  // once its bytes are in place, and the last part with the call's answer.
  const PART = 4 * 1024 * 1024, PARTS_AHEAD = 4;
  const uploadId = () =>
    crypto.randomUUID ? crypto.randomUUID() : Date.now().toString(36) + "-" + Math.random().toString(36).slice(2);

  async function sendParts(url, headers, bytes) {
    const id = uploadId(), last = Math.floor((bytes.length - 1) / PART) * PART;
    const part = (offset) =>
      fetch(url, { method: "POST", headers: { ...headers, "x-body-part": id + " " + offset }, body: bytes.subarray(offset, offset + PART) });
    const placed = async (answer) => {
      const res = await answer;
      if (!res.ok) throw await res.text();
    };
    const ahead = [];
    for (let offset = 0; offset < last; offset += PART) {
      ahead.push(part(offset));
      if (ahead.length >= PARTS_AHEAD) await placed(ahead.shift());
    }
    for (const answer of ahead) await placed(answer);
    return part(last);
  }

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
    const url = inWindow ? "ipc://localhost/" + command : "/ipc/" + command;
    const bytes = typeof body === "string" ? null : new Uint8Array(body.buffer ?? body, body.byteOffset ?? 0, body.byteLength);
    const res = inWindow && bytes && bytes.length > PART ? await sendParts(url, headers, bytes)
                                                         : await fetch(url, { method: "POST", headers, body });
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

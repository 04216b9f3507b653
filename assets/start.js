// Shows that the page reached the host: asks the installer's language through the bridge.
(async () => {
  const estado = document.getElementById("estado");
  try {
    const lang = await window.quorvina.invoke("installer_language");
    estado.textContent = "Listo (" + (lang ?? "es") + ")";
  } catch (e) {
    estado.textContent = "Quorvina no pudo abrir: " + e;
  }
})();

// The start page keeps no documents: a close request closes the window.
window.quorvina.listen("close-requested", () => window.quorvina.invoke("plugin:window|destroy"));
